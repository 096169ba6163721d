/*
 * Gives tests a private directory that lasts as long as its TempDir object, and reads whole files
 * back as strings.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvane::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    // mkdtemp() replaces the six X characters in place, so path_ is taken from tmpl only
    // afterwards.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view contents) const {
    std::ofstream out(file(name), std::ios::binary);
    out << contents;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tolvane::testing
