// JSON as the program writes and reads it.
//
// Writing: compact, members in the order the caller writes them, strings as
// valid UTF-8 (an invalid byte becomes U+FFFD) with `"`, `\`, control
// characters, "<", ">", "&", U+2028 and U+2029 escaped, so that the text is
// safe inside an HTML page and a script. Floating-point numbers are written in
// their shortest exact form ("12.5", never "1.25E1").
//
// Reading is lenient: only the first JSON value of a text counts; member names
// match without regard to ASCII letter case (the Kelvin sign and the long s
// fold onto "k" and "s"), but a member spelt exactly like the name wins; of
// equally good members the last one wins; null reads as absent; unknown
// members are ignored. A member of the wrong JSON type fails the read; an
// integer member refuses 12.5 and 1e3.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel::json {

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// `name` folded for the lenient member match (ASCII letters to lower case, the
// Kelvin sign to "k", the long s to "s"); nullopt when it holds another
// non-ASCII character, which can match no ASCII name.
std::optional<std::string> fold_name(std::string_view name);

// Appends compact JSON to a string. Commas between members and elements are
// written by the writer; the caller only says what comes next.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& key(std::string_view name);  // a member name; its value must follow
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& number(double d);  // NaN and infinities are written as null
  Writer& null();
  // A value written elsewhere by a Writer, inserted as it is.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// The escaped JSON string literal of `s`, quotes included.
std::string quote(std::string_view s);

enum class ReadErrc { kIncomplete = 1, kNotObject, kWrongType, kTooDeep };
const std::error_category& read_category();
inline std::error_code make_error_code(ReadErrc e) {
  return {static_cast<int>(e), read_category()};
}

// The first JSON value of `text` into `out`; what follows it is ignored.
// Fails when `text` holds no complete value (empty, white space only, cut
// short, malformed) or when the value nests deeper than `max_depth`.
std::error_code parse_first(std::string_view text, boost::json::value& out,
                            std::size_t max_depth = 64);

// The member of `o` that `name` matches under the lenient rule; nullptr when
// none does or its value is null.
const boost::json::value* member(const boost::json::object& o, std::string_view name);

// Typed member reads. Each leaves `out` alone when the member is absent or
// null and returns false when it has another JSON type.
bool read_string(const boost::json::object& o, std::string_view name, std::string& out);
bool read_bool(const boost::json::object& o, std::string_view name, bool& out);
bool read_bool(const boost::json::object& o, std::string_view name, std::optional<bool>& out);
// A JSON number written as an integer that fits 64 bits.
bool read_int64(const boost::json::object& o, std::string_view name, std::int64_t& out);
bool read_int64(const boost::json::object& o, std::string_view name,
                std::optional<std::int64_t>& out);
// Any JSON number.
bool read_number(const boost::json::object& o, std::string_view name, std::optional<double>& out);

}  // namespace brisel::json

template <>
struct std::is_error_code_enum<brisel::json::ReadErrc> : std::true_type {};
