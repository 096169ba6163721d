/*
 * Swaps control bytes in place, comparing them unsigned so that bytes from 0x80 up survive.
 */
#include "sim/printable.hpp"

namespace tolvane::sim {

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return out;
}

}  // namespace tolvane::sim
