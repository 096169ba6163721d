#pragma once

#include <memory>

namespace tolvane::audio {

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

    // Lets the output thread start rendering and writing; the device starts
    // once the start threshold is written. Cannot fail.
    void play();

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::audio
