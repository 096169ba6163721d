/*
 * Visits the command variant and picks the handler at compile time, so that each branch uses only
 * the fields its command type has.
 */
#include "main/dispatch.hpp"

#include <type_traits>

#include "audio/list_output_devices.hpp"
#include "main/relay_name.hpp"
#include "main/run_connect.hpp"
#include "main/run_multicast.hpp"

namespace tolvane {

Status dispatch(const Cli& cli) {
    return std::visit(
        [](const auto& cmd) -> Status {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, ListDevices>) {
                return audio::list_output_devices(cmd.details);
            } else {
                // `cli` is const, so the name is filled in on a copy.
                T named = cmd;
                named.name = relay_name_or_default(cmd.name);
                if constexpr (std::is_same_v<T, Connect>)
                    return run_connect(named);
                else
                    return run_multicast(named);
            }
        },
        cli.command);
}

}  // namespace tolvane
