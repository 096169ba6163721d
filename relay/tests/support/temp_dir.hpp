#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// dropped.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(std::string_view name) const { return path_ / name; }
    void write(std::string_view name, std::string_view contents) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace tolvane::testing
