/*
 * Opens ALSA playback PCMs and allocates hardware and software parameter blocks, handing each over
 * in an owning handle that releases it when dropped. A negative alsa-lib return becomes an error
 * naming the failed call, so a success always carries an owned object.
 */
#include "audio/alsa/pcm_handle.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "audio/alsa/alsa_error.hpp"

namespace tolvane::audio::alsa {

Result<PcmHandle> open_playback(const std::string& name) {
    install_error_handler();
    snd_pcm_t* pcm = nullptr;
    // The non-blocking flag makes a busy device fail at once instead of waiting, and it stays on
    // the handle, so later writes do not block either.
    int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        Error cause = alsa_error("snd_pcm_open", err);
        // alsa-lib answers a missing card or device with these codes.
        if (err == -ENOENT || err == -ENODEV || err == -ENXIO)
            cause = Error(cause.message() + " (no such device, or no sound card)", cause.code());
        return fail(std::move(cause).context(
            fmt::format("cannot open ALSA device '{}' for playback", name)));
    }
    return PcmHandle(pcm);
}

Result<HwParams> make_hw_params() {
    snd_pcm_hw_params_t* p = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&p); err < 0)
        return fail(alsa_error("snd_pcm_hw_params_malloc", err));
    return HwParams(p);
}

Result<SwParams> make_sw_params() {
    snd_pcm_sw_params_t* p = nullptr;
    if (int err = snd_pcm_sw_params_malloc(&p); err < 0)
        return fail(alsa_error("snd_pcm_sw_params_malloc", err));
    return SwParams(p);
}

}  // namespace tolvane::audio::alsa
