/*
 * Joins a relative executable path to the working directory as plain text, reading that directory
 * only when it is needed.
 */
#include "util/executable_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brisel {

std::string absolute_executable_path(std::string_view reported, std::string_view cwd) {
  if (reported.empty()) return {};
  if (reported.front() == '/') return std::string(reported);
  if (cwd.empty()) return {};
  // With cwd "/opt", "./app" gives "/opt/app"; a bare "./" is kept and gives "/opt/./".
  if (reported.size() > 2 && reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(cwd);
  out += '/';
  out += reported;
  return out;
}

std::string executable_path_from_process() {
  const std::string reported = reported_executable_path();
  std::string cwd;
  if (!reported.empty() && reported.front() != '/') {
    // Doubling up to 1 MiB covers any real path.
    for (std::size_t size = 4096; size <= (std::size_t{1} << 20); size *= 2) {
      std::vector<char> buf(size);
      if (::getcwd(buf.data(), buf.size()) != nullptr) {
        cwd = buf.data();
        break;
      }
      // Only ERANGE calls for a larger buffer; after another error cwd stays empty and so does the
      // result.
      if (errno != ERANGE) break;
    }
  }
  return absolute_executable_path(reported, cwd);
}

}  // namespace brisel
