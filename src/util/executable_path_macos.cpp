/*
 * Asks the loader twice: first for the needed size, then for the path, cut at its terminator.
 */
#include <mach-o/dyld.h>

#include <cstdint>

#include "util/executable_path.hpp"

namespace brisel {

std::string reported_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) return buf.c_str();
  return {};
}

}  // namespace brisel
