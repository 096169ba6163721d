// The log filter parser (the value of TOLVANE_LOG), and the filter it makes
// applied to a few targets and one message.
#include <set>
#include <string>

#include "core/log.hpp"
#include "fuzz_support.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const log::Filter f = log::parse_filter(text(data, size));
    FUZZ_CHECK(!f.directives.empty());
    // At most one directive per target prefix.
    std::set<std::optional<std::string>> targets;
    for (const auto& d : f.directives) {
        FUZZ_CHECK(targets.insert(d.target).second);
        FUZZ_CHECK(d.level <= log::Level::Trace);
    }
    const log::Level max = f.max_level();
    for (std::string_view target :
         {log::kMain, log::kNet, log::kControl, log::kAudio, log::kAlsaLayer, std::string_view{}}) {
        FUZZ_CHECK(f.level_for(target) <= max);
    }
    consume(f.message_passes("sequence numbers restarted at 42") ? 1 : 0);
    consume(f.warnings.size());
    return 0;
}
