/*
 * Builds error values as a chain of messages and renders them as one line or as a multi-line
 * report. Context goes in at the front of the chain, so both renderings read from the outermost
 * message to the root cause.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace tolvane {

Error Error::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(text, err);
}

Error Error::context(std::string message) && {
    // Only the chain changes: code_ stays as it was, so callers can still branch on the errno
    // after any number of wraps.
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    return Error(*this).context(std::move(message));
}

std::string Error::joined() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty())
            out += ": ";
        out += m;
    }
    return out;
}

namespace {
// Appends `text` and a newline; its continuation lines start with `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        // Zero only for the first line, which follows a prefix the caller has already written.
        if (start != 0)
            out += indent;
        out += text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    out += chain_.front();
    out += '\n';
    // A single cause is printed without a number; two or more are numbered from 0.
    if (chain_.size() == 2) {
        out += "\nCaused by:\n    ";
        append_indented(out, chain_[1], "    ");
    } else if (chain_.size() > 2) {
        out += "\nCaused by:\n";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            // Five columns plus ": " make seven characters, the width of the indent passed below,
            // so continuation lines align with the text.
            fmt::format_to(std::back_inserter(out), "{:>5}: ", i - 1);
            append_indented(out, chain_[i], "       ");
        }
    }
    return out;
}

std::unexpected<Error> fail_errno() {
    return std::unexpected(Error::from_errno(errno));
}

std::unexpected<Error> fail_errno(std::string context) {
    return std::unexpected(Error::from_errno(errno).context(std::move(context)));
}

}  // namespace tolvane
