#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audio/alsa/alsa_error.hpp"
#include "audio/alsa/build_output_stream.hpp"
#include "audio/alsa/pcm_handle.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/worker_thread.hpp"

namespace tolvane::audio {

namespace {

// Longest single wait of the output thread: a device that never signals
// readiness is looked at again after this.
constexpr int kPollTimeoutMs = 500;
// Suspend recovery: how long snd_pcm_resume() is retried before re-preparing.
constexpr int kResumeAttempts = 50;

// The output thread's real-time priority: a modest one, above every normally
// scheduled thread and well below the kernel's own interrupt threads (50).
constexpr int kRealtimePriority = 10;

// Puts the calling thread under SCHED_FIFO, so that a busy machine does not
// delay the next buffer past the device's queue. Without CAP_SYS_NICE the
// soft RLIMIT_RTPRIO bounds the priority; where neither allows it, one info
// line (per process) and normal scheduling.
void make_realtime() {
    int priority = kRealtimePriority;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(priority))
        priority = static_cast<int>(limit.rlim_cur);
    const sched_param param{.sched_priority = priority};
    const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (err == 0) {
        log::debug(log::kAlsaLayer, "output thread: SCHED_FIFO priority {}", priority);
        return;
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        log::info(log::kAudio,
                  "output thread: real-time scheduling not permitted ({}), normal scheduling",
                  std::strerror(err));
}

// A paced stream never sleeps shorter than this, whatever its queue says.
constexpr std::int64_t kMinPacedSleepNs = 500'000;

// A stream's render and the one device buffer it renders into, zero-filled
// once.
template <class Render>
struct Rendering {
    Render render;
    std::vector<typename Render::SampleType> samples;
};
template <class>
struct RenderingOf;
template <class... Render>
struct RenderingOf<std::variant<Render...>> {
    using type = std::variant<Rendering<Render>...>;
};
using AnyRendering = RenderingOf<alsa::StreamRender>::type;

template <class Sample>
constexpr snd_pcm_format_t kFormat =
    std::is_same_v<Sample, float> ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S16_LE;
template <class Render>
constexpr bool kPaced = std::is_same_v<Render, alsa::PacedRender<typename Render::SampleType>>;

}  // namespace

struct OutputStream::Impl {
    alsa::PcmHandle pcm;
    UniqueFd wake;        // eventfd: play() and drop wake the output thread
    UniqueFd lost_event;  // eventfd: signalled once the thread gives up on the device
    std::atomic<bool> lost{false};
    unsigned channels = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    StreamGrant grant;
    std::vector<pollfd> pfds;  // the PCM's descriptors, then `wake`
    AnyRendering rendering;
    alsa::ErrorCallback on_error;
    alsa::RestProbe may_rest;
    StreamFeed feed;  // paced streams: set by play(StreamFeed)
    std::atomic<bool> resting{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> underruns{0};
    WorkerThread thread;

    ~Impl() {
        stopping.store(true);
        signal_wake();
        thread.join();
    }

    void signal_wake() {
        const std::uint64_t one = 1;
        while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void clear_wake() {
        std::uint64_t v = 0;
        while (::read(wake.get(), &v, sizeof v) < 0 && errno == EINTR) {
        }
    }

    void report(const Error& e) {
        if (e.code() == EPIPE)
            underruns.fetch_add(1, std::memory_order_relaxed);
        if (on_error)
            on_error(e);
    }

    // Blocks until play() or drop; false on drop.
    bool wait_for_play() {
        pollfd p{wake.get(), POLLIN, 0};
        while (!stopping.load() && !playing.load()) {
            if (::poll(&p, 1, -1) > 0)
                clear_wake();
        }
        return !stopping.load();
    }

    // Stops the device while nothing but silence can be played, so neither
    // this thread nor the device wakes until resume() (or drop). The probe is
    // asked again after `resting` is announced: audio pushed in between is
    // either seen by it or its pusher sees `resting` and wakes us. False on
    // drop.
    bool rest() {
        // A read-modify-write on each side orders it against the ring's
        // positions like a full fence would (which ThreadSanitizer cannot
        // follow).
        resting.exchange(true);
        if (!may_rest()) {
            resting.store(false);
            return true;
        }
        snd_pcm_drop(pcm.get());
        // A paced stream's own feed ends the rest too: nobody else reads it.
        pollfd p[2] = {{wake.get(), POLLIN, 0}, {feed.fd, POLLIN, 0}};
        const nfds_t n = feed.fd >= 0 ? 2 : 1;
        while (!stopping.load() && resting.load()) {
            if (::poll(p, n, -1) > 0) {
                if (p[0].revents & POLLIN)
                    clear_wake();
                if (n == 2 && p[1].revents != 0)
                    resting.store(false);
            }
        }
        if (stopping.load())
            return false;
        if (int e = snd_pcm_prepare(pcm.get()); e < 0)
            report(alsa::alsa_error("snd_pcm_prepare", e).context("cannot restart the stream"));
        return true;
    }

    // After an unrecoverable failure the thread tells the session, which
    // drops the stream, and only waits for that.
    void wait_for_stop() {
        lost.store(true);
        const std::uint64_t one = 1;
        while (::write(lost_event.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        pollfd p{wake.get(), POLLIN, 0};
        while (!stopping.load()) {
            if (::poll(&p, 1, -1) > 0)
                clear_wake();
        }
    }

    // Waits until the PCM wants data (or reports an error); false on drop.
    bool wait_ready() {
        for (auto& p : pfds)
            p.revents = 0;
        int n = ::poll(pfds.data(), pfds.size(), kPollTimeoutMs);
        if (n < 0 && errno != EINTR) {
            report(Error::from_errno(errno).context("waiting for the ALSA device"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !stopping.load();
        }
        if (pfds.back().revents & POLLIN) {
            clear_wake();
            if (stopping.load())
                return false;
        }
        if (n > 0) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm.get(), pfds.data(),
                                             static_cast<unsigned>(pfds.size() - 1), &revents);
        }
        return !stopping.load();
    }

    // Brings the PCM back to PREPARED after `err` (negative); false when it
    // cannot be recovered.
    bool recover(int err) {
        if (err == -ESTRPIPE) {
            for (int i = 0; i < kResumeAttempts && !stopping.load(); ++i) {
                err = snd_pcm_resume(pcm.get());
                if (err != -EAGAIN)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (err == 0)
                return true;
        }
        if (int e = snd_pcm_prepare(pcm.get()); e < 0) {
            report(alsa::alsa_error("snd_pcm_prepare", e).context("cannot recover the stream"));
            return false;
        }
        return true;
    }

    // Writes all of `data` (whole frames), waiting for room as needed. False
    // when the thread should end.
    template <class Sample>
    bool write_all(std::span<const Sample> data) {
        while (!data.empty()) {
            const auto frames = static_cast<snd_pcm_uframes_t>(data.size() / channels);
            snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), data.data(), frames);
            if (n == -EAGAIN) {
                if (!wait_ready())
                    return false;
                continue;
            }
            if (n < 0) {
                // After recovery the rest of the buffer is written late
                // rather than lost.
                report(describe(static_cast<int>(n), "snd_pcm_writei"));
                if (!recover(static_cast<int>(n))) {
                    wait_for_stop();
                    return false;
                }
                continue;
            }
            data = data.subspan(static_cast<std::size_t>(n) * channels);
        }
        return true;
    }

    static Error describe(int err, std::string_view call) {
        if (err == -EPIPE)
            return Error("buffer underrun", EPIPE);
        if (err == -ESTRPIPE)
            return Error("stream suspended", ESTRPIPE);
        return alsa::alsa_error(call, err);
    }

    enum class Health : std::uint8_t { Ready, Recovered, Lost };

    // Brings an under-run or suspended PCM back; Lost when it cannot be.
    Health check_state() {
        switch (snd_pcm_state(pcm.get())) {
            case SND_PCM_STATE_XRUN:
                report(describe(-EPIPE, "snd_pcm_state"));
                return recover(-EPIPE) ? Health::Recovered : Health::Lost;
            case SND_PCM_STATE_SUSPENDED:
                report(describe(-ESTRPIPE, "snd_pcm_state"));
                return recover(-ESTRPIPE) ? Health::Recovered : Health::Lost;
            case SND_PCM_STATE_DISCONNECTED:
                report(Error("the ALSA device was disconnected", ENODEV));
                return Health::Lost;
            default:
                return Health::Ready;
        }
    }

    // A paced stream sleeps until its feed has audio, a stop, or its queue
    // of `queued` frames is down to `low_water`.
    void wait_paced(snd_pcm_sframes_t queued, std::size_t low_water) {
        const std::int64_t frames =
            std::max<std::int64_t>(queued - static_cast<std::int64_t>(low_water), 0);
        const std::int64_t ns =
            std::max(frames * 1'000'000'000 / grant.sample_rate, kMinPacedSleepNs);
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
        pollfd p[2] = {{wake.get(), POLLIN, 0}, {feed.fd, POLLIN, 0}};
        const nfds_t n = feed.fd >= 0 ? 2 : 1;
        if (::ppoll(p, n, &ts, nullptr) > 0 && (p[0].revents & POLLIN))
            clear_wake();
    }

    template <class Sample>
    void drive(alsa::PacedRender<Sample>& r, std::vector<Sample>& samples) {
        while (!stopping.load()) {
            if (const Health h = check_state(); h != Health::Ready) {
                if (h == Health::Lost)
                    return wait_for_stop();
                continue;
            }
            if (feed.fd >= 0 && !feed.pump())
                feed.fd = -1;
            // Room and queue from one look at the device's position.
            snd_pcm_sframes_t avail = 0;
            snd_pcm_sframes_t queued = 0;
            if (const int err = snd_pcm_avail_delay(pcm.get(), &avail, &queued); err < 0) {
                report(describe(err, "snd_pcm_avail_delay"));
                if (!recover(err))
                    return wait_for_stop();
                continue;
            }
            const auto room = std::min(static_cast<snd_pcm_uframes_t>(avail), buffer);
            const std::size_t frames =
                r.render(std::span<Sample>(samples.data(), room * channels), queued);
            if (!write_all(std::span<const Sample>(samples.data(), frames * channels)))
                return;
            if (may_rest && may_rest() && !rest())
                return;
            wait_paced(
                std::max<snd_pcm_sframes_t>(queued, 0) + static_cast<snd_pcm_sframes_t>(frames),
                r.low_water());
        }
    }

    template <class Sample>
    void drive(alsa::PeriodRender<Sample>& r, std::vector<Sample>& samples) {
        while (!stopping.load()) {
            if (const Health h = check_state(); h != Health::Ready) {
                if (h == Health::Lost)
                    return wait_for_stop();
                continue;
            }
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
            if (avail < 0) {
                report(describe(static_cast<int>(avail), "snd_pcm_avail_update"));
                if (!recover(static_cast<int>(avail)))
                    return wait_for_stop();
                continue;
            }
            if (static_cast<snd_pcm_uframes_t>(avail) < period) {
                if (!wait_ready())
                    return;
                continue;
            }
            const auto frames = std::min(static_cast<snd_pcm_uframes_t>(avail), buffer);
            std::span<Sample> out(samples.data(), frames * channels);
            r.fill(out);
            if (!write_all(std::span<const Sample>(out)))
                return;
            if (may_rest && may_rest() && !rest())
                return;
        }
    }

    void run() {
        make_realtime();
        if (!wait_for_play())
            return;
        std::visit([this](auto& r) { drive(r.render, r.samples); }, rendering);
    }
};

OutputStream::OutputStream() = default;
OutputStream::OutputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&&) noexcept = default;
OutputStream::~OutputStream() = default;

const StreamGrant& OutputStream::grant() const {
    return impl_->grant;
}

void OutputStream::resume() const {
    if (!impl_)
        return;
    if (impl_->resting.exchange(false))
        impl_->signal_wake();
}

int OutputStream::lost_fd() const {
    return impl_ ? impl_->lost_event.get() : -1;
}

bool OutputStream::lost() const {
    return impl_ && impl_->lost.load();
}

std::uint64_t OutputStream::underruns() const {
    return impl_ ? impl_->underruns.load(std::memory_order_relaxed) : 0;
}

void OutputStream::play() {
    if (!impl_)
        return;
    impl_->playing.store(true);
    impl_->signal_wake();
}

void OutputStream::play(StreamFeed feed) {
    if (!impl_)
        return;
    // Read by the output thread only once it sees `playing`.
    impl_->feed = std::move(feed);
    play();
}

namespace alsa {

namespace {

Status check(int err, std::string_view call) {
    if (err < 0)
        return fail(alsa_error(call, err));
    return {};
}

// hw params in the canonical order (access, format, channels, rate, buffer),
// then the software parameters.
Status configure(snd_pcm_t* pcm, snd_pcm_format_t format, const StreamConfig& config, bool paced,
                 snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer) {
    auto hw = make_hw_params();
    if (!hw)
        return fail(std::move(hw).error());
    snd_pcm_hw_params_t* p = hw->get();
    Status st = check(snd_pcm_hw_params_any(pcm, p), "snd_pcm_hw_params_any");
    if (st)
        st = check(snd_pcm_hw_params_set_access(pcm, p, SND_PCM_ACCESS_RW_INTERLEAVED),
                   "snd_pcm_hw_params_set_access(RW_INTERLEAVED)");
    if (st)
        st = check(snd_pcm_hw_params_set_format(pcm, p, format),
                   fmt::format("snd_pcm_hw_params_set_format({})", snd_pcm_format_name(format)));
    if (st)
        st = check(snd_pcm_hw_params_set_channels(pcm, p, config.channels),
                   fmt::format("snd_pcm_hw_params_set_channels({})", config.channels));
    if (st)
        st = check(snd_pcm_hw_params_set_rate(pcm, p, config.sample_rate, 0),
                   fmt::format("snd_pcm_hw_params_set_rate({})", config.sample_rate));
    if (st && config.buffer.kind == BufferRequest::Kind::Fixed) {
        snd_pcm_uframes_t want_period = std::max<snd_pcm_uframes_t>(
            config.buffer.frames / std::max<std::uint32_t>(config.buffer.periods, 1), 1);
        int dir = 0;
        st = check(snd_pcm_hw_params_set_buffer_size(pcm, p, config.buffer.frames),
                   fmt::format("snd_pcm_hw_params_set_buffer_size({})", config.buffer.frames));
        if (st)
            st = check(snd_pcm_hw_params_set_period_size_near(pcm, p, &want_period, &dir),
                       fmt::format("snd_pcm_hw_params_set_period_size_near({})", want_period));
    } else if (st) {
        unsigned period_us = 25000, buffer_us = 100000;
        int dir = 0;
        st = check(snd_pcm_hw_params_set_period_time_near(pcm, p, &period_us, &dir),
                   "snd_pcm_hw_params_set_period_time_near(25000)");
        if (st)
            st = check(snd_pcm_hw_params_set_buffer_time_near(pcm, p, &buffer_us, &dir),
                       "snd_pcm_hw_params_set_buffer_time_near(100000)");
    }
    if (st)
        st = check(snd_pcm_hw_params(pcm, p), "snd_pcm_hw_params");
    if (!st)
        return st;
    int dir = 0;
    snd_pcm_hw_params_get_period_size(p, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(p, &buffer);

    auto sw = make_sw_params();
    if (!sw)
        return fail(std::move(sw).error());
    snd_pcm_sw_params_t* s = sw->get();
    st = check(snd_pcm_sw_params_current(pcm, s), "snd_pcm_sw_params_current");
    if (st)
        st = check(snd_pcm_sw_params_set_avail_min(pcm, s, period),
                   "snd_pcm_sw_params_set_avail_min");
    if (st)
        st = check(snd_pcm_sw_params_set_start_threshold(pcm, s, paced ? 1 : buffer - period),
                   "snd_pcm_sw_params_set_start_threshold");
    if (st)
        st = check(snd_pcm_sw_params(pcm, s), "snd_pcm_sw_params");
    return st;
}

// The render with its device buffer, allocated (and locked in RAM where the
// process may lock memory, best effort: the output thread writes it every
// period) before the thread starts.
AnyRendering with_buffer(StreamRender render, std::size_t samples) {
    return std::visit(
        [samples](auto&& r) -> AnyRendering {
            using Render = std::decay_t<decltype(r)>;
            using Sample = typename Render::SampleType;
            Rendering<Render> rendering{std::move(r), std::vector<Sample>(samples, Sample{})};
            (void)::mlock(rendering.samples.data(), samples * sizeof(Sample));
            return rendering;
        },
        std::move(render));
}

}  // namespace

Result<OutputStream> build_output_stream(const OutputDevice& device, const StreamConfig& config,
                                         StreamRender render, ErrorCallback error, RestProbe rest) {
    const auto [format, paced] = std::visit(
        [](const auto& r) {
            using Render = std::decay_t<decltype(r)>;
            return std::pair{kFormat<typename Render::SampleType>, kPaced<Render>};
        },
        render);
    auto pcm = open_playback(device.name());
    if (!pcm)
        return fail(std::move(pcm).error());
    auto impl = std::make_unique<OutputStream::Impl>();
    impl->pcm = std::move(*pcm);
    impl->channels = config.channels;
    if (Status st = configure(impl->pcm.get(), format, config, paced, impl->period, impl->buffer);
        !st)
        return fail(std::move(st).error().context(
            fmt::format("configuring '{}' for {} Hz, {} channels, {}", device.name(),
                        config.sample_rate, config.channels, snd_pcm_format_name(format))));
    log::debug(log::kAlsaLayer, "{}: {} Hz, {} ch, {}, period {} frames, buffer {} frames",
               device.name(), config.sample_rate, config.channels, snd_pcm_format_name(format),
               impl->period, impl->buffer);
    impl->grant = StreamGrant{config.sample_rate, config.channels, snd_pcm_format_name(format),
                              static_cast<std::uint32_t>(impl->period),
                              static_cast<std::uint32_t>(impl->buffer)};

    const int count = snd_pcm_poll_descriptors_count(impl->pcm.get());
    if (count <= 0)
        return fail(alsa_error("snd_pcm_poll_descriptors_count", count < 0 ? count : -EIO));
    impl->pfds.resize(static_cast<std::size_t>(count) + 1);
    if (int n = snd_pcm_poll_descriptors(impl->pcm.get(), impl->pfds.data(),
                                         static_cast<unsigned>(count));
        n < 0)
        return fail(alsa_error("snd_pcm_poll_descriptors", n));
    impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake.valid())
        return fail_errno("eventfd");
    impl->pfds.back() = pollfd{impl->wake.get(), POLLIN, 0};
    impl->lost_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->lost_event.valid())
        return fail_errno("eventfd");

    impl->rendering = with_buffer(std::move(render), impl->buffer * config.channels);
    impl->on_error = std::move(error);
    impl->may_rest = std::move(rest);

    OutputStream::Impl* raw = impl.get();
    auto thread = WorkerThread::spawn("alsa-out", [raw] { raw->run(); });
    if (!thread)
        return fail(std::move(thread).error().context("starting the output thread"));
    impl->thread = std::move(*thread);
    return OutputStream(std::move(impl));
}

}  // namespace alsa

}  // namespace tolvane::audio
