#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tolvane::audio::alsa {

// Routes alsa-lib's own diagnostics to the logger (debug, target
// "tolvane_alsa") so none of them reaches standard error raw. Idempotent;
// every entry point of the ALSA layer calls it before its first ALSA call.
void install_error_handler();

// A failed snd_* call: "<call>: <alsa-lib's description>", errno kept as the
// code (alsa-lib returns negative errno values).
Error alsa_error(std::string_view call, int err);

}  // namespace tolvane::audio::alsa
