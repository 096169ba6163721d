/*
 * Sets up a temporary ALSA configuration whose devices are handled by a sink plugin, and reads
 * back the files recorded for them. The constructor writes the configuration and a list of device
 * names; a device's position in that list names its files under rec. The path and fault methods
 * look the position up again from the list on disk. A program under test needs the variables from
 * env() before ALSA loads its configuration.
 */
#include "support/alsa_sink.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace tolvane::testing {

namespace {

// The samples start right after this many bytes, however short the text in the header is.
constexpr std::size_t kHeaderBytes = 64;

// A quoted string of the ALSA configuration syntax.
std::string conf_string(std::string_view s) {
    // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b" and cannot end the
    // string early.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// Recording file names are per position, so any device name is fine.
std::size_t index_of(const std::vector<std::string>& names, std::string_view device) {
    // The first match wins, so two devices with the same name would both lead to the first one's
    // files.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == device)
            return i;
    throw std::invalid_argument("no test device named " + std::string(device));
}

// Line i belongs to device i, so a name must not contain a line break. A missing list gives no
// names, and the lookup then throws.
std::vector<std::string> read_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::ifstream in(dir / "devices");
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    return names;
}

}  // namespace

std::string sink_plugin_path() {
    return TOLVANE_SINK_PLUGIN;
}

AlsaTestConfig::AlsaTestConfig(std::vector<SinkDevice> devices) : home_(dir_.path() / "home") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.path() / "rec");

    std::ostringstream conf;
    conf << "pcm_type.tolvanesink {\n    lib " << conf_string(sink_plugin_path()) << "\n}\n";
    std::ostringstream names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const SinkDevice& d = devices[i];
        names << d.name << '\n';
        // The "!" makes ALSA replace an existing default device instead of merging with it.
        conf << (d.name == "default" ? std::string("pcm.!default") : "pcm." + conf_string(d.name))
             << " {\n    type tolvanesink\n";
        // The first device records to 0.rec, the second to 1.rec.
        conf << "    file "
             << conf_string((dir_.path() / "rec" / (std::to_string(i) + ".rec")).string()) << '\n';
        if (d.log_heard)
            conf << "    heard_file "
                 << conf_string((dir_.path() / "rec" / (std::to_string(i) + ".heard")).string())
                 << '\n';
        if (d.faults)
            conf << "    fault_file "
                 << conf_string((dir_.path() / "rec" / (std::to_string(i) + ".fault")).string())
                 << '\n';
        if (!d.says_on_open.empty())
            conf << "    open_note " << conf_string(d.says_on_open) << '\n';
        conf << "    formats [";
        for (const auto& f : d.formats)
            conf << ' ' << conf_string(f);
        conf << " ]\n";
        conf << "    channels_min " << d.channels_min << "\n    channels_max " << d.channels_max
             << "\n    rate_min " << d.rate_min << "\n    rate_max " << d.rate_max
             << "\n    min_buffer_frames " << d.min_buffer_frames << '\n';
        // 17 significant digits are enough to restore any double exactly.
        if (d.rate_ppm != 0)
            conf << "    rate_ppm " << std::setprecision(17) << d.rate_ppm << '\n';
        // The hint lists the device when a program asks ALSA for device names.
        conf << "    hint {\n        show on\n        description " << conf_string(d.description)
             << "\n    }\n}\n";
    }
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete when the constructor returns.
    std::ofstream(home_ / ".asoundrc") << conf.str();
    std::ofstream(dir_.path() / "devices") << names.str();
}

// ALSA_CONFIG_PATH makes ALSA read the generated file in place of the system-wide configuration.
EnvChanges AlsaTestConfig::env() const {
    return {{"HOME", home_.string()},
            {"ALSA_CONFIG_PATH", (home_ / ".asoundrc").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
}

// Call it before other threads start, as setenv must not run alongside getenv. Each value is
// dereferenced, which works because env() sets all of them.
void AlsaTestConfig::apply_to_this_process() const {
    for (const auto& [name, value] : env())
        ::setenv(name.c_str(), value->c_str(), 1);
}

std::filesystem::path AlsaTestConfig::recording_path(std::string_view device) const {
    return dir_.path() / "rec" /
           (std::to_string(index_of(read_names(dir_.path()), device)) + ".rec");
}

std::filesystem::path AlsaTestConfig::heard_log_path(std::string_view device) const {
    return dir_.path() / "rec" /
           (std::to_string(index_of(read_names(dir_.path()), device)) + ".heard");
}

void AlsaTestConfig::inject_fault(std::string_view device, std::string_view command) const {
    const auto path = dir_.path() / "rec" /
                      (std::to_string(index_of(read_names(dir_.path()), device)) + ".fault");
    // Written aside and renamed, so the sink never reads half a command.
    auto staged = path;
    staged += ".new";
    std::ofstream(staged) << command << '\n';
    // A rename within one directory is a single step; it also replaces a command that was not
    // taken yet.
    std::filesystem::rename(staged, path);
}

// Judged by the file's absence, so it is also true when no fault was ever injected.
bool AlsaTestConfig::fault_taken(std::string_view device) const {
    return !std::filesystem::exists(
        dir_.path() / "rec" /
        (std::to_string(index_of(read_names(dir_.path()), device)) + ".fault"));
}

// Without channels there is nothing to divide by. In stereo, 960 stored samples make 480 frames.
std::size_t Recording::frames() const {
    if (channels == 0)
        return 0;
    return (format == "FLOAT_LE" ? f32.size() : s16.size()) / channels;
}

// Gives nothing for a file that is missing, shorter than its header or wrongly marked. An unknown
// format still returns the header fields, with no samples.
std::optional<Recording> read_recording(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string header(kHeaderBytes, '\0');
    if (!in.read(header.data(), kHeaderBytes))
        return std::nullopt;
    std::istringstream fields(header);
    std::string magic;
    Recording r;
    if (!(fields >> magic >> r.format >> r.channels >> r.rate) || magic != "tolvanesink" ||
        r.channels == 0)
        return std::nullopt;
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (r.format == "FLOAT_LE") {
        // Rounds down to whole frames: 4100 bytes of stereo float make 512 frames, and the last 4
        // bytes are left out.
        const std::size_t frames = body.size() / (sizeof(float) * r.channels);
        r.f32.resize(frames * r.channels);
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (!r.f32.empty())
            std::memcpy(r.f32.data(), body.data(), r.f32.size() * sizeof(float));
    } else if (r.format == "S16_LE") {
        const std::size_t frames = body.size() / (sizeof(std::int16_t) * r.channels);
        r.s16.resize(frames * r.channels);
        if (!r.s16.empty())
            std::memcpy(r.s16.data(), body.data(), r.s16.size() * sizeof(std::int16_t));
    }
    return r;
}

std::vector<HeardMark> read_heard_log(const std::filesystem::path& p) {
    std::vector<HeardMark> marks;
    std::ifstream in(p);
    HeardMark m;
    // Stops at the first pair that does not parse, so a half-written last line is left out and a
    // missing file gives an empty list.
    while (in >> m.frame >> m.monotonic_ns)
        marks.push_back(m);
    return marks;
}

}  // namespace tolvane::testing
