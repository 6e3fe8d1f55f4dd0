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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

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
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);  // a member name; its value must follow
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& number(double d);  // NaN and infinities are written as null
  Writer& null();
  // A value written elsewhere by a Writer, inserted as it is.
  Writer& raw(std::string_view json);
  // A parsed JSON value, written by the rules above (numbers as the parser
  // kept them).
  Writer& value(const boost::json::value& v);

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

// ---- records read and written through a table of their members ----

// The JSON type a member takes. kNumber takes any JSON number (integers too);
// kArray and kObject take a container, handed over whole as a JSON value.
enum class MemberType { kString, kBool, kInt64, kNumber, kArray, kObject };

// A member's value as read: null, or a value of its type (a double for
// kNumber, a boost::json::value for kArray and kObject).
using MemberValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, double, boost::json::value>;

// Containers handed over as members nest at most this deep (the member's own
// array or object counts as 1); a deeper one counts as a member of the wrong
// type.
inline constexpr int kMaxMemberDepth = 8;

struct MemberSpec {
  std::string_view name;
  MemberType type;
};

// Streams the first JSON value of `text`, which must be an object, and calls
// `take(i, value)` for each of its top-level members that `members[i]` names,
// in document order, under the lenient rule: a member spelt exactly like the
// name wins over differently cased ones, of equally good ones the last wins
// (so the last call for a field carries its value). Everything else, at any
// depth, is skipped without building it. Fails with ReadErrc::kNotObject,
// ReadErrc::kWrongType (a named member of another JSON type, wherever it
// stands, unless the rules skip those) or a syntax error; `take` may already
// have been called then.
// Strings are handed out as valid UTF-8 (invalid bytes become U+FFFD).
// How forgiving a read is beyond the lenient rule.
struct ReadRules {
  // A text whose first value is null reads as an empty object (a request
  // body may be "null").
  bool null_is_empty = false;
  // A named member of another JSON type is skipped (as if absent) instead of
  // failing the read: a stored file keeps every member that decodes.
  bool skip_wrong_types = false;
};
inline constexpr ReadRules kStrict{};
inline constexpr ReadRules kRequestBody{.null_is_empty = true};
inline constexpr ReadRules kStoredFile{.skip_wrong_types = true};

std::error_code read_members(std::string_view text, std::span<const MemberSpec> members,
                             const std::function<void(std::size_t, const MemberValue&)>& take,
                             ReadRules rules = kStrict);

// A record's members as one table: their JSON names, types, fields and when
// they are left out. Reading and writing a record both follow the table, so
// a new member is one line in it.
template <class Record>
class Members {
 public:
  // A text member; written unless empty; null reads as empty.
  Members& text(std::string_view name, std::string Record::*field) {
    return add(
        name, MemberType::kString,
        [field](Record& r, const MemberValue& v) {
          const auto* s = std::get_if<std::string>(&v);
          r.*field = s != nullptr ? *s : std::string();
        },
        [field](Writer& w, const Record& r) {
          if ((r.*field).empty()) return false;
          w.string(r.*field);
          return true;
        });
  }
  // A boolean member; written only when true; null reads as false.
  Members& flag(std::string_view name, bool Record::*field) {
    return add(
        name, MemberType::kBool,
        [field](Record& r, const MemberValue& v) {
          const auto* b = std::get_if<bool>(&v);
          r.*field = b != nullptr && *b;
        },
        [field](Writer& w, const Record& r) {
          if (!(r.*field)) return false;
          w.boolean(true);
          return true;
        });
  }
  // A boolean that may be absent; written when present; null reads as absent.
  Members& optional_flag(std::string_view name, std::optional<bool> Record::*field) {
    return add(
        name, MemberType::kBool,
        [field](Record& r, const MemberValue& v) {
          const auto* b = std::get_if<bool>(&v);
          r.*field = b != nullptr ? std::optional<bool>(*b) : std::nullopt;
        },
        [field](Writer& w, const Record& r) {
          if (!(r.*field)) return false;
          w.boolean(*(r.*field));
          return true;
        });
  }
  // An integer member; written unless `fallback`; null reads as `fallback`.
  Members& integer(std::string_view name, std::int64_t Record::*field, std::int64_t fallback = 0) {
    return add(
        name, MemberType::kInt64,
        [field, fallback](Record& r, const MemberValue& v) {
          const auto* n = std::get_if<std::int64_t>(&v);
          r.*field = n != nullptr ? *n : fallback;
        },
        [field, fallback](Writer& w, const Record& r) {
          if (r.*field == fallback) return false;
          w.integer(r.*field);
          return true;
        });
  }
  // A number member (any JSON number); written unless 0, in its shortest
  // form; null reads as 0.
  Members& number(std::string_view name, double Record::*field) {
    return add(
        name, MemberType::kNumber,
        [field](Record& r, const MemberValue& v) {
          const auto* d = std::get_if<double>(&v);
          r.*field = d != nullptr ? *d : 0;
        },
        [field](Writer& w, const Record& r) {
          if (r.*field == 0) return false;
          w.number(r.*field);
          return true;
        });
  }

  // Members that may be absent, for records that tell "not given" apart
  // from a value (a change that leaves what it does not name as it is):
  // written when present; null reads as absent.
  Members& optional_text(std::string_view name, std::optional<std::string> Record::*field) {
    return optional<std::string>(name, MemberType::kString, field,
                                 [](Writer& w, const std::string& s) { w.string(s); });
  }
  Members& optional_integer(std::string_view name, std::optional<std::int64_t> Record::*field) {
    return optional<std::int64_t>(name, MemberType::kInt64, field,
                                  [](Writer& w, std::int64_t n) { w.integer(n); });
  }
  Members& optional_number(std::string_view name, std::optional<double> Record::*field) {
    return optional<double>(name, MemberType::kNumber, field,
                            [](Writer& w, double d) { w.number(d); });
  }
  // An array or object member kept as the JSON value it is, for the record's
  // owner to read its own way; written unless null.
  Members& value(std::string_view name, MemberType type, boost::json::value Record::*field) {
    return add(
        name, type,
        [field](Record& r, const MemberValue& v) {
          const auto* j = std::get_if<boost::json::value>(&v);
          r.*field = j != nullptr ? *j : boost::json::value();
        },
        [field](Writer& w, const Record& r) {
          if ((r.*field).is_null()) return false;
          w.value(r.*field);
          return true;
        });
  }
  // A member converted by its record: `read` makes the field from the JSON
  // value (null included) and `write` writes it, answering false to leave it
  // out.
  template <class T>
  Members& converted(std::string_view name, MemberType type, T Record::*field,
                     std::function<T(const MemberValue&)> read,
                     std::function<bool(Writer&, const T&)> write) {
    return add(
        name, type, [field, read](Record& r, const MemberValue& v) { r.*field = read(v); },
        [field, write](Writer& w, const Record& r) { return write(w, r.*field); });
  }

  // The members of a part of the record that has a table of its own (a
  // record kept in one of this record's fields): read and written by that
  // table, in its order, where this table places them.
  template <class Part>
  Members& part(Part Record::*field, const Members<Part>& table) {
    for (std::size_t i = 0; i < table.specs_.size(); ++i) {
      add(
          table.specs_[i].name, table.specs_[i].type,
          [field, set = table.set_[i]](Record& r, const MemberValue& v) { set(r.*field, v); },
          [field, write = table.write_[i]](Writer& w, const Record& r) {
            return write(w, r.*field);
          });
    }
    return *this;
  }

  // Decodes the first JSON value of `text` into a fresh record (members not
  // in the text keep their defaults) and moves it to `out`; on an error `out`
  // is left untouched. Members the table lacks are ignored.
  std::error_code decode(std::string_view text, Record& out, ReadRules rules = kStrict) const {
    Record r{};
    const std::error_code ec = read_members(
        text, specs_, [&](std::size_t i, const MemberValue& v) { set_[i](r, v); }, rules);
    if (!ec) out = std::move(r);
    return ec;
  }

  // Writes `r` as one compact object, members in table order.
  void encode(Writer& w, const Record& r) const {
    w.begin_object();
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      Writer value;
      if (write_[i](value, r)) w.key(specs_[i].name).raw(value.str());
    }
    w.end_object();
  }

 private:
  template <class>
  friend class Members;

  template <class T>
  Members& optional(std::string_view name, MemberType type, std::optional<T> Record::*field,
                    std::function<void(Writer&, const T&)> write) {
    return add(
        name, type,
        [field](Record& r, const MemberValue& v) {
          const auto* x = std::get_if<T>(&v);
          r.*field = x != nullptr ? std::optional<T>(*x) : std::nullopt;
        },
        [field, write](Writer& w, const Record& r) {
          if (!(r.*field)) return false;
          write(w, *(r.*field));
          return true;
        });
  }

  Members& add(std::string_view name, MemberType type,
               std::function<void(Record&, const MemberValue&)> set,
               std::function<bool(Writer&, const Record&)> write) {
    specs_.push_back({name, type});
    set_.push_back(std::move(set));
    write_.push_back(std::move(write));
    return *this;
  }

  std::vector<MemberSpec> specs_;
  std::vector<std::function<void(Record&, const MemberValue&)>> set_;
  std::vector<std::function<bool(Writer&, const Record&)>> write_;
};

}  // namespace brisel::json

template <>
struct std::is_error_code_enum<brisel::json::ReadErrc> : std::true_type {};
