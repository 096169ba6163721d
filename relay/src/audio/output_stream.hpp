#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tolvane::audio {

// What the device granted when the stream was configured.
struct StreamGrant {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string_view format;  // "FLOAT_LE" or "S16_LE"
    std::uint32_t period_frames = 0;
    std::uint32_t buffer_frames = 0;
};

// Where a paced stream's audio comes from (adaptive mode): a descriptor that
// becomes readable when new audio is there, and what takes it in, on the
// output thread, before each buffer. `pump` returns false once the
// descriptor is done with (a receive error that ends the stream's source);
// it is not watched after that. It must return after a bounded amount of
// work, so the device is never kept waiting.
struct StreamFeed {
    int fd = -1;
    std::move_only_function<bool()> pump;
};

// A running ALSA output stream: one named output thread that calls the data
// callback and writes to the PCM. Dropping the handle stops the thread (wake-up
// descriptor), joins it and closes the device; safe at any moment.
class OutputStream {
  public:
    struct Impl;

    OutputStream();
    explicit OutputStream(std::unique_ptr<Impl> impl);
    OutputStream(OutputStream&&) noexcept;
    OutputStream& operator=(OutputStream&&) noexcept;
    ~OutputStream();

    bool valid() const { return impl_ != nullptr; }
    // Only for a valid stream.
    const StreamGrant& grant() const;

    // Under-runs the device reported so far (0 for an invalid stream). Any
    // thread.
    std::uint64_t underruns() const;

    // Lets the output thread start rendering and writing; the device starts
    // once the start threshold is written. Cannot fail.
    void play();
    // The same for a paced stream, which takes in its audio from `feed` and
    // sleeps until the feed's descriptor is readable or the device's queue
    // is down to its low water.
    void play(StreamFeed feed);

    // Ends a rest (see alsa::RestProbe): the device starts again from the
    // next rendered buffer. Cheap and safe from any thread when the stream is
    // not resting (one uncontended exchange); a receive worker calls it after
    // every push.
    void resume() const;

    // Becomes readable (and lost() true) once the output thread has given up
    // on the device: it was disconnected or could not be recovered, and the
    // stream plays nothing until dropped. -1 for an invalid stream.
    int lost_fd() const;
    bool lost() const;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::audio
