// A paced ALSA playback PCM for tests: it takes frames at the real-time rate
// of the stream (CLOCK_MONOTONIC) and appends every frame it is given to a
// recording file. Optionally it also logs when each period is heard.
//
// Configuration (all but `file` optional):
//   pcm.name {
//       type tolvanesink
//       file "/path/recording"        # 64-byte header, then interleaved frames
//       heard_file "/path/heard"      # lines "<recording frame> <monotonic ns>"
//       formats [ "FLOAT_LE" "S16_LE" ]
//       channels_min 1  channels_max 8
//       rate_min 8000   rate_max 192000
//       min_buffer_frames 0           # smaller buffers are refused
//       rate_ppm 0                    # the device's clock runs N ppm fast
//                                     # (negative: slow); fractions allowed
//       fault_file "/path/fault"      # faults a test asks for (below)
//       open_note "text"              # written to standard error at every
//                                     # open, as some plug-ins' libraries do
//   }
//
// Faults: the sink looks for `fault_file` whenever the application asks for
// the position or writes; when the file is there it reads one command from
// it, deletes it (so each is carried out once; write it by rename) and
// carries it out:
//   io_error        the next write fails with EIO
//   suspend MS      the PCM is suspended; resuming takes MS ms and leaves it
//                   to be prepared again, like a device without resume
//   stall MS        the device stops taking frames for MS ms
//   disconnect MS   the PCM is disconnected for good, and opening the PCM
//                   fails with ENODEV for MS ms (the device is away); the
//                   deadline lives in "<fault_file>.gone", so it holds for
//                   every process
//
// The hardware position is a pure function of time since start, capped at
// what the application has written; reaching it while running is an
// underrun, as with a real device whose stop threshold is the buffer size.
// With rate_ppm the device plays rate * (1 + N / 10^6) frames per second of
// CLOCK_MONOTONIC, as a sound card's own crystal drifts from the system's.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeaderBytes = 64;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000u;
// rate_ppm is kept in parts per 10^9, so that fractions of a ppm count.
constexpr std::int64_t kPartsPerPpm = 1000;
constexpr double kMaxRatePpm = 100000;

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Sink {
    snd_pcm_ioplug_t io{};

    std::string file;
    std::string heard_file;
    std::vector<unsigned> formats;
    unsigned channels_min = 1, channels_max = 8;
    unsigned rate_min = 8000, rate_max = 192000;
    unsigned min_buffer_frames = 0;
    std::int64_t rate_ppb = 0;  // the device clock's error, parts per 10^9
    std::string fault_file;
    std::string open_note;

    // Faults being carried out.
    bool io_error_pending = false;
    bool disconnected = false;
    std::uint64_t suspended_until = 0;              // monotonic ns; resume waits for it
    std::uint64_t stall_from = 0, stall_until = 0;  // monotonic ns
    std::uint64_t stalled_at = 0;                   // frames played when the stall began

    int timer_fd = -1;
    int rec_fd = -1;
    std::FILE* heard = nullptr;

    std::size_t frame_bytes = 0;
    snd_pcm_uframes_t avail_min = 0;
    std::uint64_t period_ns = 0;

    // Frames in the recording file; the recording frame of application
    // position 0 in the current run (since the last prepare).
    std::uint64_t rec_frames = 0;
    std::uint64_t run_base = 0;
    bool running = false;
    std::uint64_t start_ns = 0;
    std::uint64_t next_heard_period = 0;

    // Frames per second of CLOCK_MONOTONIC, times 10^9.
    unsigned __int128 scaled_rate() const {
        return static_cast<unsigned __int128>(io.rate) *
               static_cast<std::uint64_t>(static_cast<std::int64_t>(kNsPerSecond) + rate_ppb);
    }

    // The CLOCK_MONOTONIC time `frames` take on the device's clock, rounded
    // down, or up.
    std::uint64_t frames_ns(std::uint64_t frames, bool round_up = false) const {
        const auto scaled = static_cast<unsigned __int128>(frames) * kNsPerSecond * kNsPerSecond;
        return static_cast<std::uint64_t>((scaled + (round_up ? scaled_rate() - 1 : 0)) /
                                          scaled_rate());
    }

    ~Sink() {
        close_outputs();
        if (timer_fd >= 0)
            ::close(timer_fd);
    }

    void close_outputs() {
        if (rec_fd >= 0)
            ::close(rec_fd);
        rec_fd = -1;
        if (heard)
            std::fclose(heard);
        heard = nullptr;
    }

    std::uint64_t frames_since_start(std::uint64_t now) {
        if (stall_until != 0) {
            if (now < stall_until)
                return stalled_at;
            // The stalled time is not played: the clock starts later.
            start_ns += stall_until - stall_from;
            stall_until = 0;
        }
        if (now <= start_ns)
            return 0;
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(now - start_ns) *
                                          scaled_rate() / (kNsPerSecond * kNsPerSecond));
    }

    // Logs the start of every period that has begun playing by `hw` and
    // holds a written frame (below `appl`).
    void log_heard(std::uint64_t hw, std::uint64_t appl) {
        if (!heard || io.period_size == 0)
            return;
        bool wrote = false;
        while (next_heard_period * io.period_size <= hw &&
               next_heard_period * io.period_size < appl) {
            const std::uint64_t pos = next_heard_period * io.period_size;
            const auto at = start_ns + frames_ns(pos);
            std::fprintf(heard, "%llu %llu\n", static_cast<unsigned long long>(run_base + pos),
                         static_cast<unsigned long long>(at));
            ++next_heard_period;
            wrote = true;
        }
        if (wrote)
            std::fflush(heard);
    }

    void arm_timer(std::uint64_t first_abs_ns) {
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(first_abs_ns / 1'000'000'000u);
        spec.it_value.tv_nsec = static_cast<long>(first_abs_ns % 1'000'000'000u);
        spec.it_interval.tv_sec = static_cast<time_t>(period_ns / 1'000'000'000u);
        spec.it_interval.tv_nsec = static_cast<long>(period_ns % 1'000'000'000u);
        timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void disarm_timer() {
        itimerspec spec{};
        timerfd_settime(timer_fd, 0, &spec, nullptr);
    }
};

Sink* sink_of(snd_pcm_ioplug_t* io) {
    return static_cast<Sink*>(io->private_data);
}

std::string header_for(const snd_pcm_ioplug_t* io) {
    std::string h = "tolvanesink ";
    h += snd_pcm_format_name(io->format);
    h += ' ' + std::to_string(io->channels) + ' ' + std::to_string(io->rate);
    h.resize(kHeaderBytes - 1, ' ');
    h += '\n';
    return h;
}

// Keeps an existing recording of the same stream format and appends to it;
// any other content is replaced.
int open_recording(Sink* s) {
    const std::string header = header_for(&s->io);
    int fd = ::open(s->file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    char existing[kHeaderBytes];
    const ssize_t got = ::pread(fd, existing, kHeaderBytes, 0);
    bool same = got == static_cast<ssize_t>(kHeaderBytes) &&
                std::memcmp(existing, header.data(), kHeaderBytes) == 0;
    if (!same) {
        if (::ftruncate(fd, 0) < 0 || !write_all(fd, header.data(), header.size())) {
            int err = -errno;
            ::close(fd);
            return err;
        }
    }
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    s->rec_frames = (size - kHeaderBytes) / s->frame_bytes;
    // Drop a torn frame so the file stays frame-aligned.
    if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + s->rec_frames * s->frame_bytes)) < 0 ||
        ::lseek(fd, 0, SEEK_END) < 0) {
        int err = -errno;
        ::close(fd);
        return err;
    }
    s->rec_fd = fd;
    if (!s->heard_file.empty()) {
        s->heard = std::fopen(s->heard_file.c_str(), same ? "a" : "w");
        if (!s->heard)
            return -errno;
    }
    return 0;
}

std::string gone_path(const std::string& fault_file) {
    return fault_file + ".gone";
}

// The device counts as away until the monotonic time in the gone file.
bool device_away(const std::string& fault_file) {
    if (fault_file.empty())
        return false;
    const std::string path = gone_path(fault_file);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    unsigned long long until = 0;
    const bool read = std::fscanf(f, "%llu", &until) == 1;
    std::fclose(f);
    if (read && monotonic_ns() < until)
        return true;
    ::unlink(path.c_str());
    return false;
}

// Carries out a fault the test asked for, if any (see the top of the file).
void check_faults(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    if (s->fault_file.empty())
        return;
    const int fd = ::open(s->fault_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    ::unlink(s->fault_file.c_str());
    if (n <= 0)
        return;
    char what[32] = {};
    unsigned long ms = 0;
    if (std::sscanf(text, "%31s %lu", what, &ms) < 1)
        return;
    const std::string command = what;
    const std::uint64_t now = monotonic_ns();
    if (command == "io_error") {
        s->io_error_pending = true;
    } else if (command == "suspend") {
        s->suspended_until = now + ms * 1'000'000u;
        s->running = false;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    } else if (command == "stall") {
        if (s->running && s->stall_until == 0) {
            s->stalled_at = s->frames_since_start(now);
            s->stall_from = now;
            s->stall_until = now + ms * 1'000'000u;
        }
    } else if (command == "disconnect") {
        s->disconnected = true;
        s->running = false;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        if (std::FILE* gone = std::fopen(gone_path(s->fault_file).c_str(), "w")) {
            std::fprintf(gone, "%llu\n", static_cast<unsigned long long>(now + ms * 1'000'000u));
            std::fclose(gone);
        }
    }
}

int sink_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    Sink* s = sink_of(io);
    if (io->buffer_size < s->min_buffer_frames)
        return -EINVAL;
    s->close_outputs();
    s->frame_bytes =
        static_cast<std::size_t>(snd_pcm_format_physical_width(io->format)) / 8 * io->channels;
    s->avail_min = io->period_size;
    s->period_ns = s->frames_ns(io->period_size, /*round_up=*/true);
    return open_recording(s);
}

int sink_hw_free(snd_pcm_ioplug_t* io) {
    sink_of(io)->close_outputs();
    return 0;
}

int sink_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        sink_of(io)->avail_min = v;
    return 0;
}

int sink_prepare(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    if (s->disconnected)
        return -ENODEV;
    s->running = false;
    s->stall_until = 0;
    s->run_base = s->rec_frames;
    s->next_heard_period = 0;
    // Until started the sink takes frames at once: wake pollers right away.
    s->arm_timer(monotonic_ns());
    return 0;
}

int sink_start(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    if (s->disconnected)
        return -ENODEV;
    s->start_ns = monotonic_ns();
    s->running = true;
    s->arm_timer(s->start_ns + s->period_ns);
    return 0;
}

int sink_stop(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    s->running = false;
    s->disarm_timer();
    return 0;
}

// Resuming takes until the suspension's end; the PCM then needs preparing,
// which the application learns as an underrun.
int sink_resume(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    const std::uint64_t now = monotonic_ns();
    if (s->suspended_until > now) {
        const std::uint64_t left = s->suspended_until - now;
        timespec ts{static_cast<time_t>(left / 1'000'000'000u),
                    static_cast<long>(left % 1'000'000'000u)};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    s->suspended_until = 0;
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    return 0;
}

snd_pcm_sframes_t sink_pointer(snd_pcm_ioplug_t* io) {
    Sink* s = sink_of(io);
    check_faults(io);
    if (s->disconnected)
        return -ENODEV;
    if (io->state == SND_PCM_STATE_SUSPENDED)
        return -ESTRPIPE;
    if (io->state == SND_PCM_STATE_XRUN)
        return -EPIPE;
    if (!s->running)
        return 0;
    const std::uint64_t appl = io->appl_ptr;
    const std::uint64_t played = s->frames_since_start(monotonic_ns());
    const std::uint64_t hw = std::min(played, appl);
    s->log_heard(hw, appl);
    if (played >= appl && io->state == SND_PCM_STATE_RUNNING) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(hw);
}

snd_pcm_sframes_t sink_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Sink* s = sink_of(io);
    check_faults(io);
    if (s->disconnected)
        return -ENODEV;
    if (s->io_error_pending) {
        s->io_error_pending = false;
        return -EIO;
    }
    const char* base =
        static_cast<const char*>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8;
    if (!write_all(s->rec_fd, base, size * s->frame_bytes))
        return -EIO;
    s->rec_frames += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int sink_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                      unsigned short* revents) {
    Sink* s = sink_of(io);
    if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
        std::uint64_t ticks = 0;
        [[maybe_unused]] ssize_t n = ::read(s->timer_fd, &ticks, sizeof ticks);
    }
    check_faults(io);
    const std::uint64_t appl = io->appl_ptr;
    std::uint64_t hw = 0;
    switch (io->state) {
        case SND_PCM_STATE_RUNNING: {
            const std::uint64_t played = s->frames_since_start(monotonic_ns());
            if (played >= appl) {
                // Let the application find the underrun on its next call.
                *revents = POLLOUT;
                return 0;
            }
            hw = played;
            break;
        }
        case SND_PCM_STATE_PREPARED:
            break;
        case SND_PCM_STATE_DRAINING:
            *revents = POLLOUT;
            return 0;
        default:
            *revents = POLLOUT | POLLERR;
            return 0;
    }
    const std::uint64_t avail =
        io->buffer_size - std::min<std::uint64_t>(appl - hw, io->buffer_size);
    *revents = avail >= s->avail_min ? POLLOUT : 0;
    return 0;
}

int sink_close(snd_pcm_ioplug_t* io) {
    delete sink_of(io);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = sink_start;
    c.stop = sink_stop;
    c.pointer = sink_pointer;
    c.transfer = sink_transfer;
    c.close = sink_close;
    c.hw_params = sink_hw_params;
    c.hw_free = sink_hw_free;
    c.sw_params = sink_sw_params;
    c.prepare = sink_prepare;
    c.poll_revents = sink_poll_revents;
    c.resume = sink_resume;
    return c;
}();

int read_unsigned(snd_config_t* n, const char* id, unsigned& out) {
    long v = 0;
    if (snd_config_get_integer(n, &v) < 0 || v < 0) {
        SNDERR("tolvanesink: %s must be a non-negative integer", id);
        return -EINVAL;
    }
    out = static_cast<unsigned>(v);
    return 0;
}

int read_rate_ppm(snd_config_t* n, std::int64_t& out_ppb) {
    double ppm = 0;
    if (snd_config_get_ireal(n, &ppm) < 0 || !(ppm >= -kMaxRatePpm && ppm <= kMaxRatePpm)) {
        SNDERR("tolvanesink: rate_ppm must be a number from -100000 to 100000");
        return -EINVAL;
    }
    out_ppb = std::llround(ppm * kPartsPerPpm);
    return 0;
}

int read_formats(snd_config_t* n, std::vector<unsigned>& out) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, n) {
        const char* name = nullptr;
        if (snd_config_get_string(snd_config_iterator_entry(i), &name) < 0)
            return -EINVAL;
        const snd_pcm_format_t f = snd_pcm_format_value(name);
        if (f == SND_PCM_FORMAT_UNKNOWN) {
            SNDERR("tolvanesink: unknown format %s", name);
            return -EINVAL;
        }
        out.push_back(static_cast<unsigned>(f));
    }
    return out.empty() ? -EINVAL : 0;
}

int parse_config(Sink* s, snd_config_t* conf) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        const std::string key = id;
        const char* str = nullptr;
        int err = 0;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "file" || key == "heard_file" || key == "fault_file" || key == "open_note") {
            err = snd_config_get_string(n, &str);
            if (err == 0)
                (key == "file"         ? s->file
                 : key == "heard_file" ? s->heard_file
                 : key == "fault_file" ? s->fault_file
                                       : s->open_note) = str;
        } else if (key == "formats") {
            s->formats.clear();
            err = read_formats(n, s->formats);
        } else if (key == "channels_min") {
            err = read_unsigned(n, id, s->channels_min);
        } else if (key == "channels_max") {
            err = read_unsigned(n, id, s->channels_max);
        } else if (key == "rate_min") {
            err = read_unsigned(n, id, s->rate_min);
        } else if (key == "rate_max") {
            err = read_unsigned(n, id, s->rate_max);
        } else if (key == "min_buffer_frames") {
            err = read_unsigned(n, id, s->min_buffer_frames);
        } else if (key == "rate_ppm") {
            err = read_rate_ppm(n, s->rate_ppb);
        } else {
            SNDERR("tolvanesink: unknown field %s", id);
            return -EINVAL;
        }
        if (err < 0)
            return err;
    }
    if (s->file.empty()) {
        SNDERR("tolvanesink: file is not set");
        return -EINVAL;
    }
    if (s->formats.empty())
        s->formats = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE};
    return 0;
}

int set_constraints(Sink* s) {
    snd_pcm_ioplug_t* io = &s->io;
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                            static_cast<unsigned>(s->formats.size()),
                                            s->formats.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, s->channels_min,
                                              s->channels_max);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, s->rate_min, s->rate_max);
    // The buffer limit is in bytes here; the exact frame limit is checked in
    // hw_params, once the frame size is known.
    unsigned min_frame_bytes = ~0u;
    for (unsigned f : s->formats)
        min_frame_bytes = std::min<unsigned>(
            min_frame_bytes,
            static_cast<unsigned>(snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(f))) /
                8 * std::max(1u, s->channels_min));
    const unsigned min_buffer_bytes = std::max(64u, s->min_buffer_frames * min_frame_bytes);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16, 16u << 20);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, min_buffer_bytes,
                                              32u << 20);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    return err;
}

int open_sink(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
              int mode) {
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("tolvanesink: playback only");
        return -EINVAL;
    }
    auto* s = new (std::nothrow) Sink;
    if (!s)
        return -ENOMEM;
    int err = parse_config(s, conf);
    if (err < 0) {
        delete s;
        return err;
    }
    if (!s->open_note.empty()) {
        const std::string line = s->open_note + "\n";
        write_all(2, line.data(), line.size());
    }
    if (device_away(s->fault_file)) {
        delete s;
        return -ENODEV;
    }
    s->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s->timer_fd < 0) {
        err = -errno;
        delete s;
        return err;
    }
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "tolvane test sink";
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = s->timer_fd;
    s->io.poll_events = POLLIN;
    s->io.callback = &kCallbacks;
    s->io.private_data = s;
    err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        delete s;
        return err;
    }
    err = set_constraints(s);
    if (err < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(tolvanesink) {
    (void)root;
    return open_sink(pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(tolvanesink)

}  // extern "C"
