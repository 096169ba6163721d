/*
 * Tries name sources in a fixed order and returns the first usable one. The overload with two
 * parameters holds the rule, and the one without feeds it the process environment and
 * /etc/hostname.
 */
#include "main/relay_name.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/text/utf8.hpp"

namespace tolvane {

std::string default_relay_name(const EnvLookup& env, const FileRead& read_hostname_file) {
    for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
        auto value = env(var);
        // An empty or non-UTF-8 HOSTNAME is passed over, so COMPUTERNAME still gets its turn.
        if (value && !value->empty() && text::is_valid_utf8(*value))
            return *value;
    }
    if (auto file = read_hostname_file(); file && text::is_valid_utf8(*file)) {
        // The view points into `file`, so the result is copied out before `file` goes away.
        // Contents of "studio-a\n" give "studio-a".
        std::string_view trimmed = text::trim_unicode_whitespace(*file);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return "tolvane-relay";
}

std::string default_relay_name() {
    return default_relay_name(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v)
                return std::nullopt;
            return std::string(v);
        },
        []() -> std::optional<std::string> {
            std::ifstream in("/etc/hostname", std::ios::binary);
            if (!in)
                return std::nullopt;
            std::string contents{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
            // A read that broke off counts as no file, so a partial name is not used.
            if (in.bad())
                return std::nullopt;
            return contents;
        });
}

std::string relay_name_or_default(const std::optional<std::string>& name) {
    return name ? *name : default_relay_name();
}

}  // namespace tolvane
