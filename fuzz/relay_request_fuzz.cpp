// Arbitrary request lines from the hub: parsing must never crash, and what it
// accepts must be a non-empty host and port free of control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto t = brisel::relay::parse_request(line)) {
    if (t->host.empty() || t->port.empty()) std::abort();
    for (char c : t->host + t->port) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  return 0;
}
