#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// The name the relay announces when --name is absent: HOSTNAME, else
// COMPUTERNAME (each used unchanged when set, valid UTF-8 and not empty), else
// /etc/hostname trimmed of Unicode white space, else "tolvane-relay".
std::string default_relay_name();

// The same rule over injected sources: `env` returns a variable's bytes (none
// when unset), `read_hostname_file` the file's bytes (none when missing or
// unreadable). Each source is consulted only when the ones before it fail.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using FileRead = std::function<std::optional<std::string>()>;
std::string default_relay_name(const EnvLookup& env, const FileRead& read_hostname_file);

// The --name value when given (even empty), else default_relay_name().
std::string relay_name_or_default(const std::optional<std::string>& name);

}  // namespace tolvane
