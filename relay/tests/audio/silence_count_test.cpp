#include "audio/silence_count.hpp"

#include <gtest/gtest.h>

namespace tolvane::audio {
namespace {

TEST(SilenceCount, CountsDryFramesAndTheirRunsOnceAudioHasCome) {
    SilenceCount s;
    // Before the first audio: waiting for a stream, nothing counts.
    s.frames(0, 480);
    s.frame(false);
    EXPECT_EQ(s.silent_frames(), 0u);
    EXPECT_EQ(s.runs(), 0u);

    s.frames(100, 20);  // audio, then the ring runs dry: one run
    s.frame(false);     // the same run, in the next buffer
    s.frames(0, 5);
    EXPECT_EQ(s.silent_frames(), 26u);
    EXPECT_EQ(s.runs(), 1u);

    s.frame(true);  // one frame comes in between
    s.frame(false);
    s.frames(3, 0);
    s.frames(0, 0);  // an empty buffer neither ends nor starts a run
    s.frames(0, 2);
    EXPECT_EQ(s.silent_frames(), 29u);
    EXPECT_EQ(s.runs(), 3u);
}

}  // namespace
}  // namespace tolvane::audio
