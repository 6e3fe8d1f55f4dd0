/*
 * Encodes through OpenSSL but decodes by hand, since the decoder must refuse any text that is not
 * the exact encoding of its bytes. It reads groups of four characters through a lookup table and
 * stops at the first violation.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace brisel {
namespace {

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
// Computed at compile time; -1 marks characters outside the alphabet, '=' among them.
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // One byte more for the terminating NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length excludes the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::int8_t v = kValues[static_cast<unsigned char>(c)];
      if (v < 0) {
        // '=' only fills the last group's tail.
        if (c != '=' || !last || j < 4 - pad) return std::nullopt;
        v = 0;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // "QQ==" gives group 0x410000 and keeps one byte, 'A'; "QR==" gives 0x411000, whose leftover
    // bits are not zero, and is refused.
    const std::size_t keep = last ? 3 - pad : 3;
    // The bits that no kept byte uses must be zero.
    if (keep < 3 && (group & ((1u << (8 * (3 - keep))) - 1)) != 0) return std::nullopt;
    for (std::size_t k = 0; k < keep; ++k) out += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
  }
  return out;
}

}  // namespace brisel
