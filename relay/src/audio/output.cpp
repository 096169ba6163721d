#include "audio/output.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "audio/alsa/build_output_stream.hpp"
#include "audio/choose_output_config.hpp"
#include "audio/device_conversion.hpp"
#include "audio/output_sizes.hpp"
#include "audio/render.hpp"
#include "audio/select_output_device.hpp"
#include "audio/stream_error.hpp"
#include "core/log.hpp"

namespace tolvane::audio {

namespace {

// 16 periods of at least 64 frames, whatever the target.
constexpr std::uint32_t kMinAdaptiveBufferFrames = 1024;
// Four times this at most (in 16 periods), whatever the target or its bound.
constexpr std::uint32_t kMaxAdaptiveDeviceMs = 50;

// The multicast render's state, owned by the output thread: the callback and
// the rest probe both run there.
struct DelayedRender {
    DelayedRender(std::size_t delay, RingConsumer c) : line(delay), consumer(std::move(c)) {}
    dsp::StereoDelayLine line;
    RingConsumer consumer;
    // Frames rendered from an empty ring since audio last came.
    std::uint64_t silent_frames = 0;
};

alsa::ErrorCallback error_callback() {
    return [](const Error& e) { on_stream_error(e); };
}

// Where a default-mode render counts the silence it plays from a dry ring.
using SilenceHandle = std::shared_ptr<SilenceCount>;

template <class Sample>
alsa::DataCallback<Sample> data_callback(const OutputRequest& request,
                                         const std::shared_ptr<DelayedRender>& delayed,
                                         RingConsumer consumer, std::uint16_t channels,
                                         SilenceHandle silence) {
    if (delayed)
        return [delay = request.delayed.delay, delayed, channels,
                silence = std::move(silence)](std::span<Sample> out) {
            const std::size_t frames = channels == 0 ? 0 : out.size() / channels;
            const std::size_t missing =
                render_delayed(delayed->line, *delay, delayed->consumer, out, channels, *silence);
            delayed->silent_frames = missing == frames ? delayed->silent_frames + frames : 0;
        };
    return [consumer = std::move(consumer), channels, silence = std::move(silence)](
               std::span<Sample> out) mutable { render_plain(consumer, out, channels, *silence); };
}

// The multicast device may rest while no audio is expected (bus 0), the ring
// is empty and the delay line holds only silence: what it would play until
// new audio comes is silence.
alsa::RestProbe rest_probe(const OutputRequest& request,
                           const std::shared_ptr<DelayedRender>& delayed) {
    if (!delayed || !request.delayed.bus)
        return {};
    return [bus = request.delayed.bus, delayed] {
        return bus->load(std::memory_order_relaxed) == 0 &&
               delayed->silent_frames >= dsp::DELAY_LINE_SIZE && delayed->consumer.fill() == 0;
    };
}

// Fills `stereo` with the ring's whole stereo frames, silence after them,
// counted in `silence`. Returns the frames that found the ring empty.
std::size_t pop_stereo(RingConsumer& ring, std::span<float> stereo, SilenceCount& silence) {
    const std::size_t got = ring.pop_frames(stereo, 2);
    std::fill(stereo.begin() + static_cast<std::ptrdiff_t>(2 * got), stereo.end(), 0.0f);
    const std::size_t missing = stereo.size() / 2 - got;
    silence.frames(got, missing);
    return missing;
}

// The render callbacks for a device that did not take the stream as it is:
// the ring is read as stereo frames of the stream (through the delay line,
// at the stream's rate, for multicast) and converted to the device.
template <class Sample>
alsa::DataCallback<Sample> converting_callback(const OutputRequest& request,
                                               const std::shared_ptr<DelayedRender>& delayed,
                                               RingConsumer consumer, DeviceConversion conv,
                                               SilenceHandle silence) {
    if (delayed)
        return [delay = request.delayed.delay, delayed, conv = std::move(conv),
                silence = std::move(silence)](std::span<Sample> out) mutable {
            delayed->line.set_delay(delay->load(std::memory_order_relaxed));
            conv.render(out, [&](std::span<float> stereo) {
                const std::size_t frames = stereo.size() / 2;
                const std::size_t missing = pop_stereo(delayed->consumer, stereo, *silence);
                for (std::size_t f = 0; f < frames; ++f)
                    delayed->line.process(stereo[2 * f], stereo[2 * f + 1]);
                delayed->silent_frames = missing == frames ? delayed->silent_frames + frames : 0;
            });
        };
    return [consumer = std::move(consumer), conv = std::move(conv),
            silence = std::move(silence)](std::span<Sample> out) mutable {
        conv.render(out, [&](std::span<float> stereo) { pop_stereo(consumer, stereo, *silence); });
    };
}

template <class Sample>
alsa::PeriodRender<Sample> period_render(const OutputRequest& request,
                                         const std::shared_ptr<DelayedRender>& delayed,
                                         RingConsumer consumer, std::uint16_t channels,
                                         std::optional<DeviceConversion>& conv,
                                         SilenceHandle silence) {
    if (conv)
        return {converting_callback<Sample>(request, delayed, std::move(consumer), std::move(*conv),
                                            std::move(silence))};
    return {
        data_callback<Sample>(request, delayed, std::move(consumer), channels, std::move(silence))};
}

template <class Sample>
alsa::PacedRender<Sample> paced_render(const std::shared_ptr<adaptive::AdaptiveRender>& render) {
    return {[render](std::span<Sample> out, std::int64_t device_queued) {
                return render->render(out, device_queued,
                                      std::chrono::steady_clock::now().time_since_epoch().count());
            },
            [render] { return render->low_water_frames(); }};
}

// An adaptive multicast device rests once it has been idle for half a second
// (its stream stopped half a second before that) with nothing to play while
// no audio is expected (bus 0). What the delay line held belongs to the bus
// that was left, so it goes.
alsa::RestProbe adaptive_rest_probe(const OutputRequest& request,
                                    const std::shared_ptr<adaptive::AdaptiveRender>& render) {
    if (!request.delayed.bus)
        return {};
    return [bus = request.delayed.bus, render, stream_rate = request.sample_rate] {
        if (bus->load(std::memory_order_relaxed) != 0 || !render->idle() ||
            render->idle_frames() < stream_rate / 2 || render->holds_audio())
            return false;
        render->clear_delay_line();
        return true;
    };
}

// What the output thread runs: the render, and when the device may rest.
struct Rendering {
    alsa::StreamRender render;
    alsa::RestProbe rest;
};

Result<Rendering> adaptive_rendering(const OutputConfig& config, const OutputRequest& request,
                                     const std::shared_ptr<adaptive::AdaptiveRender>& render) {
    return Rendering{config.use_s16 ? alsa::StreamRender{paced_render<std::int16_t>(render)}
                                    : alsa::StreamRender{paced_render<float>(render)},
                     adaptive_rest_probe(request, render)};
}

Result<std::shared_ptr<adaptive::AdaptiveRender>> create_render(
    const OutputConfig& config, const OutputRequest& request,
    const std::shared_ptr<adaptive::PlayoutStats>& stats) {
    auto created = adaptive::AdaptiveRender::create(
        adaptive::AdaptiveConfig{request.sample_rate, config.sample_rate, config.channels,
                                 static_cast<double>(request.buffer_ms), request.tuner,
                                 request.delayed.delay},
        stats);
    if (!created)
        return fail(std::move(created).error().context("setting up the adaptive render"));
    return std::make_shared<adaptive::AdaptiveRender>(std::move(*created));
}

// A device that differs from the stream in rate or channels (`convert`)
// gets the ring's stereo frames converted.
Result<Rendering> default_rendering(const OutputConfig& config, const OutputRequest& request,
                                    RingConsumer consumer, bool convert,
                                    const SilenceHandle& silence) {
    // Allocated here, before the output thread starts.
    std::optional<DeviceConversion> conv;
    if (convert) {
        auto c = DeviceConversion::create(request.sample_rate, config.sample_rate, config.channels);
        if (!c)
            return fail(std::move(c).error().context("converting the stream for the device"));
        conv.emplace(std::move(*c));
    }
    const auto delayed =
        request.delayed.delay
            ? std::make_shared<DelayedRender>(request.delayed.delay->load(), std::move(consumer))
            : nullptr;
    const std::uint16_t channels = config.channels;
    return Rendering{config.use_s16
                         ? alsa::StreamRender{period_render<std::int16_t>(
                               request, delayed, std::move(consumer), channels, conv, silence)}
                         : alsa::StreamRender{period_render<float>(
                               request, delayed, std::move(consumer), channels, conv, silence)},
                     rest_probe(request, delayed)};
}

Result<OutputStream> build(const alsa::OutputDevice& device, const OutputConfig& config,
                           const OutputRequest& request, RingConsumer consumer, bool convert,
                           const std::shared_ptr<adaptive::AdaptiveRender>& render,
                           const SilenceHandle& silence) {
    auto rendering =
        render ? adaptive_rendering(config, request, render)
               : default_rendering(config, request, std::move(consumer), convert, silence);
    if (!rendering)
        return fail(std::move(rendering).error());
    Result<OutputStream> stream = alsa::build_output_stream(
        device, alsa::StreamConfig{config.channels, config.sample_rate, config.buffer},
        std::move(rendering->render), error_callback(), std::move(rendering->rest));
    if (!stream) {
        // The failed build is named for the log: "build_output_stream",
        // with "_s16" for a 16-bit stream of the delay line or adaptive mode.
        const bool s16 = config.use_s16 && (render || request.delayed.delay);
        return fail(std::move(stream).error().context(s16 ? "build_output_stream_s16"
                                                          : "build_output_stream"));
    }
    return stream;
}

}  // namespace

Result<AudioOutput> start_output(const OutputRequest& request) {
    const std::uint32_t sample_rate = request.sample_rate;
    const std::uint32_t buffer_ms = request.buffer_ms;
    auto dev = select_output_device(request.device);
    if (!dev)
        return fail(std::move(dev).error());
    log::info(log::kAudio, "output: {}", dev->name());

    auto config = choose_output_config(*dev, sample_rate, request.channels);
    if (!config)
        return fail(std::move(config).error());

    // A device that does not take the stream as it is plays it converted
    // from a ring of the stream's own stereo frames. Adaptive mode keeps its
    // own buffer, which the receive path fills: its ring stays empty.
    const bool adaptive = request.mode == OutputMode::Adaptive;
    const bool convert = config->sample_rate != sample_rate || config->channels != request.channels;
    const std::uint64_t capacity =
        adaptive  ? 0
        : convert ? ring_capacity(buffer_ms, sample_rate, 2)
                  : ring_capacity(buffer_ms, config->sample_rate, config->channels);
    auto ring = create_ring(capacity);
    if (!ring)
        return fail(std::move(ring).error());
    const auto stats = adaptive ? std::make_shared<adaptive::PlayoutStats>() : nullptr;
    std::shared_ptr<adaptive::AdaptiveRender> render;
    if (adaptive) {
        auto r = create_render(*config, request, stats);
        if (!r)
            return fail(std::move(r).error());
        render = std::move(*r);
    }
    const auto silence = adaptive ? nullptr : std::make_shared<SilenceCount>();

    // Adaptive mode decides itself how much the device holds; its buffer
    // only needs room for the target and a burst, in short periods so that
    // a device that knows its position only by periods still tells it well.
    // What a long target holds beyond it waits in the render's own buffer.
    const std::uint32_t frames =
        adaptive ? std::max<std::uint32_t>(
                       4 * fixed_buffer_frames(config->sample_rate,
                                               std::min(buffer_ms, kMaxAdaptiveDeviceMs)),
                       kMinAdaptiveBufferFrames)
                 : fixed_buffer_frames(config->sample_rate, buffer_ms);
    config->buffer = BufferRequest::fixed(frames, adaptive ? 16 : 4);
    auto stream = build(*dev, *config, request, std::move(ring->second), convert, render, silence);
    if (!stream) {
        log::warn(log::kAudio, "fixed buffer size {} rejected ({}), retrying with Default", frames,
                  stream.error().message());
        // The first ring went with the failed attempt's callback.
        ring = create_ring(capacity);
        if (!ring)
            return fail(std::move(ring).error());
        config->buffer = BufferRequest{};
        stream = build(*dev, *config, request, std::move(ring->second), convert, render, silence);
        if (!stream)
            return fail(std::move(stream).error());
    }
    const StreamGrant& g = stream->grant();
    log::info(log::kAudio, "device granted {} Hz, {} ch, {}, period {}, buffer {} frames",
              g.sample_rate, g.channels, g.format, g.period_frames, g.buffer_frames);
    // A paced stream plays once its session gives it its feed.
    if (!adaptive)
        stream->play();
    return AudioOutput{std::move(*stream), std::move(ring->first), render, stats, silence};
}

}  // namespace tolvane::audio
