// The outcome of one read or write: how many bytes moved, and the error that
// ended it (none on success). Bytes may have moved before an error.
#pragma once

#include <cstddef>
#include <system_error>

namespace brisel::net {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

}  // namespace brisel::net
