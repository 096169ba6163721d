// The mixer's standard input: bytes arrive in reads of any size, are cut into
// lines, and each line is parsed as a command. The first input byte sets the
// size of the reads.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sim/mixer_command.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

namespace {

constexpr std::string_view kSpace = " \t\r\n";

void check_command(std::string_view line) {
    auto command = sim::parse_mixer_command(line);
    if (!command) {
        FUZZ_CHECK(!command.error().joined().empty());
        return;
    }
    const bool blank = line.find_first_not_of(kSpace) == std::string_view::npos;
    FUZZ_CHECK(std::holds_alternative<sim::EmptyLine>(*command) == blank);
    auto check_name = [](const std::string& name) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(kSpace.find(name.front()) == std::string_view::npos);
        FUZZ_CHECK(kSpace.find(name.back()) == std::string_view::npos);
    };
    if (const auto* d = std::get_if<sim::SetDelayCommand>(&*command)) {
        FUZZ_CHECK(std::isfinite(d->delay_ms));
        check_name(d->relay);
    } else if (const auto* a = std::get_if<sim::AssignCommand>(&*command)) {
        check_name(a->relay);
        FUZZ_CHECK(!a->bus.empty());
        FUZZ_CHECK(a->bus.find_first_of(kSpace) == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] % 64 + 1;
    const std::string_view input = text(data + 1, size - 1);

    // The lines as they should come out: cut at '\n', one '\r' before it dropped.
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t nl; (nl = input.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string line(input.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        expected.push_back(std::move(line));
    }
    const std::string_view rest = input.substr(start);

    sim::LineBuffer lines;
    std::size_t got = 0;
    std::string line;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        lines.append(input.substr(at, chunk));
        while (lines.next_line(line)) {
            FUZZ_CHECK(got < expected.size());
            FUZZ_CHECK(line == expected[got]);
            ++got;
            check_command(line);
        }
    }
    FUZZ_CHECK(got == expected.size());
    const std::string last = lines.take_rest();
    FUZZ_CHECK(last == rest);
    check_command(last);
    return 0;
}
