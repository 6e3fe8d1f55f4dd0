#include <sys/auxv.h>

#include "util/executable_path.hpp"

namespace brisel {

std::string reported_executable_path() {
  // The file name that was passed to execve, before any link is resolved.
  if (const auto execfn = ::getauxval(AT_EXECFN); execfn != 0) {
    return reinterpret_cast<const char*>(execfn);
  }
  return {};
}

}  // namespace brisel
