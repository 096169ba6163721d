#include "main/run_multicast.hpp"

namespace tolvane {

Status run_multicast(const std::string&, const std::string&, std::uint16_t, const std::string&,
                     const std::optional<std::string>&, std::uint32_t, bool) {
    return fail("the connect-multicast command is not available yet");
}

}  // namespace tolvane
