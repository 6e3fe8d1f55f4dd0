// Files for tests and benchmarks: a temporary folder of their own, removed
// with everything in it at the end, and a file's text read the way the
// program reads its files (files::read_file; needs brisel_util).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/files.hpp"

namespace brisel::test {

// The text of the file at `p`; empty when there is none (or it is no
// regular file). Test files are small: the bound only keeps a wrong path
// from reading without end.
inline std::string read_file(const std::filesystem::path& p) {
  constexpr std::size_t kLimit = std::size_t{256} << 20;
  return files::read_file(p, kLimit).value_or("");
}

// A fresh, empty folder "brisel-<what>-<pid>[-<test>]" under the system's
// temporary folder; the running test's name (from `test`, when given) keeps
// the folders of tests that run side by side apart. Removed on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view what, std::string_view test = {}) {
    std::string name = "brisel-" + std::string(what) + "-" + std::to_string(::getpid());
    if (!test.empty()) name += "-" + std::string(test);
    // A parameterised test's name holds a slash.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const {
    return path_;
  }  // NOLINT(google-explicit-constructor)
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace brisel::test
