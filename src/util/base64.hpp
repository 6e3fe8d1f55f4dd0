// Standard base64 (RFC 4648 section 4: the standard alphabet, padded with '=').
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel {

std::string base64_encode(std::string_view bytes);

// Strict decoding of standard base64: only the standard alphabet, a length
// that is a multiple of 4, '=' only as the last one or two characters, no
// white space or line breaks, and unused bits of the last group zero (so that
// every byte string has exactly one accepted text). Nullopt otherwise; an
// empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brisel
