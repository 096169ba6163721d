/*
 * Checks how two buffer settings are parsed from text and turned back into labels: a relay buffer,
 * which stays a string, and a reference buffer, which becomes two integers in microseconds.
 */
#include "e2e/receiver_buffer.hpp"

#include <gtest/gtest.h>

namespace tolvane::bench {
namespace {

TEST(ReceiverBuffer, RelayBuffersAreMillisecondsOrAuto) {
    for (const char* good : {"10", "2.5", "200", "auto", "auto:5-50"}) {
        const auto b = parse_relay_buffer(good);
        ASSERT_TRUE(b) << good;
        EXPECT_EQ(*b, good);
    }
    // The unit belongs to the label, not the input: "10ms" is refused, while "2.5" is labelled
    // "2.5 ms".
    for (const char* bad : {"", "0", "-5", "ten", "10ms"})
        EXPECT_FALSE(parse_relay_buffer(bad)) << '"' << bad << '"';
    EXPECT_EQ(relay_buffer_label("2.5"), "2.5 ms");
    EXPECT_EQ(relay_buffer_label("auto"), "auto");
}

TEST(ReceiverBuffer, ReferenceIsBufferOverPeriodInMilliseconds) {
    struct Case {
        const char* text;
        std::uint32_t buffer_us, period_us;
    };
    // "5/2.5" sits exactly on the two-period limit; "10/6" below would need 12 ms.
    for (const Case& c : {Case{"10/2.5", 10000, 2500}, Case{"20/5", 20000, 5000},
                          Case{"30/7.5", 30000, 7500}, Case{"5/2.5", 5000, 2500}}) {
        const auto r = parse_reference_buffer(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->buffer_us, c.buffer_us) << c.text;
        EXPECT_EQ(r->period_us, c.period_us) << c.text;
        // The label must give back the input text, so 7500 us prints as "7.5", without trailing
        // zeros.
        EXPECT_EQ(reference_label(*r), c.text);
    }
    // aplay needs two periods in the buffer at least.
    for (const char* bad : {"", "20", "20/", "/5", "20/0", "0/5", "10/6", "20/5/1", "x/5"})
        EXPECT_FALSE(parse_reference_buffer(bad)) << '"' << bad << '"';
}

}  // namespace
}  // namespace tolvane::bench
