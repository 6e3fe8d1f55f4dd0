// Small text helpers the program shares: ASCII case and white space, digits,
// percent-decoding, and trimming of Unicode white space. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::text {

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letter case is ignored.
bool iequals(std::string_view a, std::string_view b);

// True for a non-empty text of ASCII decimal digits only.
bool all_digits(std::string_view s);

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view trim_ascii_space(std::string_view s);

// `s` without leading and trailing white space, ASCII and Unicode (the
// characters with the White_Space property, in UTF-8).
std::string_view trim_space(std::string_view s);

// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// `s` with every "%XY" replaced by the byte 0xXY; nullopt when a "%" is not
// followed by two hexadecimal digits. "+" stays as it is.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace brisel::text
