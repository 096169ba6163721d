#include "main/run_connect.hpp"

namespace tolvane {

Status run_connect(const std::string&, const std::string&, const std::optional<std::string>&,
                   std::uint32_t, bool) {
    return fail("the connect command is not available yet");
}

}  // namespace tolvane
