/*
 * Turns alsa-lib's printf-style diagnostics into debug log lines, and failed call results into
 * Error values.
 */
#include "audio/alsa/alsa_error.hpp"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvane::audio::alsa {

namespace {

void log_alsa_message(const char* file, int line, const char* function, int err, const char* fmt,
                      ...) {
    // Leaves before any formatting when debug output for this target is off.
    if (!log::level_may_pass(log::Level::Debug) ||
        !log::enabled(log::Level::Debug, log::kAlsaLayer))
        return;
    // vsnprintf cuts a longer message to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (err != 0)
        log::debug(log::kAlsaLayer, "{}:{}:({}) {}: {}", file ? file : "?", line,
                   function ? function : "?", text, snd_strerror(err));
    else
        log::debug(log::kAlsaLayer, "{}:{}:({}) {}", file ? file : "?", line,
                   function ? function : "?", text);
}

}  // namespace

void install_error_handler() {
    static std::once_flag once;
    // The handler is global to alsa-lib; concurrent first callers wait here until it is set.
    std::call_once(once, [] { snd_lib_error_set_handler(log_alsa_message); });
}

Error alsa_error(std::string_view call, int err) {
    // Either sign works: -19 and 19 both give code 19.
    const int code = err < 0 ? -err : err;
    return Error(fmt::format("{}: {}", call, snd_strerror(err)), code);
}

}  // namespace tolvane::audio::alsa
