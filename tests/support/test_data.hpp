// Deterministic test payloads: the same bytes for the same size and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisel::test {

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace brisel::test
