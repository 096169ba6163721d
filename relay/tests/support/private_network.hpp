#pragma once

#include <net/if.h>

#include <string_view>

namespace tolvane::testing {

// True inside a network namespace whose only interface is loopback, as
// in_netns.sh makes it: there a group join or a multicast send cannot leave
// the machine. Asks the kernel about this process's own namespace (sysfs may
// show another one).
inline bool network_is_private() {
    struct ::if_nameindex* names = ::if_nameindex();
    if (!names)
        return false;
    bool only_loopback = true;
    for (const struct ::if_nameindex* n = names; n->if_index != 0; ++n)
        only_loopback = only_loopback && std::string_view(n->if_name) == "lo";
    ::if_freenameindex(names);
    return only_loopback;
}

}  // namespace tolvane::testing
