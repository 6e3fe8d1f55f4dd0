#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>

namespace brisel::json {

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> fold_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    // The only non-ASCII letters whose case folding is an ASCII letter: the
    // Kelvin sign U+212A (k) and the long s U+017F (s).
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// ---- writing ----

namespace {

void append_escaped(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = valid_utf8(raw);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in script text.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return boolean(v.get_bool());
    case boost::json::kind::int64:
      return integer(v.get_int64());
    case boost::json::kind::uint64:
      before_value();
      out_ += std::to_string(v.get_uint64());
      return *this;
    case boost::json::kind::double_:
      return number(v.get_double());
    case boost::json::kind::string:
      return string(v.get_string());
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      return end_array();
    case boost::json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) key(kv.key()).value(kv.value());
      return end_object();
  }
  return null();
}

Writer& Writer::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::number(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// ---- reading ----

const std::error_category& read_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "brisel.json"; }
    std::string message(int ev) const override {
      switch (static_cast<ReadErrc>(ev)) {
        case ReadErrc::kIncomplete:
          return "no complete JSON value";
        case ReadErrc::kNotObject:
          return "not a JSON object";
        case ReadErrc::kWrongType:
          return "a member has the wrong JSON type";
        case ReadErrc::kTooDeep:
          return "JSON nested too deeply";
      }
      return "JSON error";
    }
  };
  static const Category kCategory;
  return kCategory;
}

std::error_code parse_first(std::string_view text, boost::json::value& out, std::size_t max_depth) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  // Invalid UTF-8 inside strings is replaced when it is written again.
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  boost::json::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec == boost::json::error::too_deep) return make_error_code(ReadErrc::kTooDeep);
  if (ec) return ec;
  // A bare number at the very end is complete only once the parser knows no
  // more input follows.
  if (!p.done()) p.finish(ec);
  if (ec || !p.done()) return make_error_code(ReadErrc::kIncomplete);
  out = p.release();
  return {};
}

const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* exact = nullptr;
  const boost::json::value* folded = nullptr;
  const std::optional<std::string> want = fold_name(name);
  for (const auto& kv : o) {
    const std::string_view k = kv.key();
    if (k == name) {
      exact = &kv.value();
    } else if (want) {
      const std::optional<std::string> f = fold_name(k);
      if (f && *f == *want) folded = &kv.value();
    }
  }
  const boost::json::value* v = exact ? exact : folded;
  return v && !v->is_null() ? v : nullptr;
}

bool read_string(const boost::json::object& o, std::string_view name, std::string& out) {
  const auto* v = member(o, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = valid_utf8(v->get_string());
  return true;
}

bool read_bool(const boost::json::object& o, std::string_view name, bool& out) {
  const auto* v = member(o, name);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool read_bool(const boost::json::object& o, std::string_view name, std::optional<bool>& out) {
  bool b = false;
  if (!member(o, name)) return true;
  if (!read_bool(o, name, b)) return false;
  out = b;
  return true;
}

bool read_int64(const boost::json::object& o, std::string_view name, std::int64_t& out) {
  std::optional<std::int64_t> n;
  if (!read_int64(o, name, n)) return false;
  if (n) out = *n;
  return true;
}

bool read_int64(const boost::json::object& o, std::string_view name,
                std::optional<std::int64_t>& out) {
  const auto* v = member(o, name);
  if (!v) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The parser keeps only integers beyond the signed range as unsigned;
  // fractions and exponents arrive as doubles and are refused.
  return false;
}

bool read_number(const boost::json::object& o, std::string_view name, std::optional<double>& out) {
  const auto* v = member(o, name);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

// ---- members read through a table ----

namespace {

using JsonError = boost::json::error_code;

// Event handler of the JSON parser: hands over the members of the top-level
// object that the table names, skips everything else.
class MemberHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  MemberHandler(std::span<const MemberSpec> members,
                const std::function<void(std::size_t, const MemberValue&)>& take, ReadRules rules)
      : members_(members),
        take_(take),
        rules_(rules),
        folded_(members.size()),
        exact_seen_(members.size()) {
    for (std::size_t i = 0; i < members.size(); ++i) folded_[i] = fold_name(members[i].name);
  }

  std::error_code failure;  // why a handler step stopped the parse

  bool on_document_begin(JsonError&) { return true; }
  bool on_document_end(JsonError&) { return true; }

  bool on_object_begin(JsonError& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open_container(ec, MemberType::kObject);
  }
  bool on_object_end(std::size_t n, JsonError&) {
    close_container(n, MemberType::kObject);
    return true;
  }
  bool on_array_begin(JsonError& ec) { return open_container(ec, MemberType::kArray); }
  bool on_array_end(std::size_t n, JsonError&) {
    close_container(n, MemberType::kArray);
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, JsonError&) {
    if (capturing()) {
      if (capture_ok_) stack_.push_chars(s);
      return true;
    }
    if (depth_ == 1) key_ += s;
    return true;
  }
  bool on_key(std::string_view s, std::size_t, JsonError&) {
    if (capturing()) {
      if (capture_ok_) stack_.push_key(s);
      return true;
    }
    if (depth_ != 1) return true;
    key_ += s;
    pending_ = kNone;
    pending_exact_ = false;
    const std::optional<std::string> folded = fold_name(key_);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (key_ == members_[i].name) {
        pending_ = i;
        pending_exact_ = true;
      } else if (folded && folded_[i] && *folded == *folded_[i]) {
        pending_ = i;
        pending_exact_ = false;
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, JsonError&) {
    if (capturing()) {
      if (capture_ok_) stack_.push_chars(s);
      return true;
    }
    if (depth_ == 1 && pending_ != kNone) text_ += s;
    return true;
  }
  bool on_string(std::string_view s, std::size_t, JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_string(s);
      return true;
    }
    if (depth_ == 1 && pending_ != kNone) text_ += s;
    if (!start_value(ec, MemberType::kString)) return false;
    give(MemberValue(valid_utf8(text_)));
    text_.clear();
    return true;
  }

  bool on_number_part(std::string_view, JsonError&) { return true; }
  bool on_int64(std::int64_t n, std::string_view, JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_int64(n);
      return true;
    }
    if (!start_value(ec, MemberType::kInt64, kNumeric)) return false;
    give(number_member() ? MemberValue(static_cast<double>(n)) : MemberValue(n));
    return true;
  }
  // Integers beyond the signed range and fractions are no integers here,
  // but numbers all the same.
  bool on_uint64(std::uint64_t n, std::string_view, JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_uint64(n);
      return true;
    }
    if (!start_value(ec, std::nullopt, kNumeric)) return false;
    give(MemberValue(static_cast<double>(n)));
    return true;
  }
  bool on_double(double d, std::string_view, JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_double(d);
      return true;
    }
    if (!start_value(ec, std::nullopt, kNumeric)) return false;
    give(MemberValue(d));
    return true;
  }

  bool on_bool(bool b, JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_bool(b);
      return true;
    }
    if (!start_value(ec, MemberType::kBool)) return false;
    give(MemberValue(b));
    return true;
  }

  bool on_null(JsonError& ec) {
    if (capturing()) {
      if (capture_ok_) stack_.push_null();
      return true;
    }
    if (depth_ == 0 && rules_.null_is_empty) return true;
    if (!start_value(ec, std::nullopt, kNull)) return false;
    give(MemberValue());
    return true;
  }

  bool on_comment_part(std::string_view, JsonError&) { return true; }
  bool on_comment(std::string_view, JsonError&) { return true; }

 private:
  static constexpr std::size_t kNone = std::size_t(-1);
  // What else a value is, beyond its type.
  enum Kind { kPlain, kNumeric, kNull };

  bool capturing() const { return capture_base_ != 0; }
  bool number_member() const {
    return current_ != kNone && members_[current_].type == MemberType::kNumber;
  }

  // The start of an array or an object: a member's value that is handed
  // over whole starts being collected; any other is skipped.
  bool open_container(JsonError& ec, MemberType type) {
    if (capturing()) {
      ++depth_;
      if (depth_ - capture_base_ >= kMaxMemberDepth) capture_ok_ = false;
      return true;
    }
    if (!start_value(ec, type)) return false;
    ++depth_;
    if (current_ != kNone) {
      capture_base_ = depth_;
      capture_ok_ = true;
      stack_.reset();
    }
    return true;
  }
  void close_container(std::size_t n, MemberType type) {
    if (capturing() && capture_ok_) {
      if (type == MemberType::kArray) {
        stack_.push_array(n);
      } else {
        stack_.push_object(n);
      }
    }
    if (capturing() && depth_ == capture_base_) {
      capture_base_ = 0;
      if (capture_ok_) {
        give(MemberValue(stack_.release()));
      } else if (!rules_.skip_wrong_types) {
        // Too deep: as a member of the wrong type. The parse goes on to its
        // end (a handler may stop it only while starting a value); the
        // failure is reported then.
        failure = ReadErrc::kWrongType;
      }
      stack_.reset();
    }
    --depth_;
  }

  // Called at the start of every value of type `type` (nullopt: a type no
  // member takes); the member whose value starts here becomes current (none
  // below the top-level object). Fails the parse for a top-level value that
  // is not an object and for a named member of another type (null fits all;
  // any number fits a kNumber member).
  bool start_value(JsonError& ec, std::optional<MemberType> type, Kind kind = kPlain) {
    if (depth_ == 0) return fail(ec, ReadErrc::kNotObject);
    if (failure) return fail(ec, ReadErrc::kWrongType);
    current_ = kNone;
    if (depth_ != 1) return true;
    current_ = std::exchange(pending_, kNone);
    if (current_ == kNone || kind == kNull) return true;
    const MemberType want = members_[current_].type;
    const bool fits = want == type || (want == MemberType::kNumber && kind == kNumeric);
    if (!fits) {
      if (!rules_.skip_wrong_types) return fail(ec, ReadErrc::kWrongType);
      current_ = kNone;
    }
    return true;
  }

  // Hands the current member's value over, unless a differently cased name
  // tries to override a value that came under the exact name.
  void give(const MemberValue& v) {
    if (current_ == kNone) return;
    auto seen = exact_seen_[current_];
    if (seen && !pending_exact_) return;
    exact_seen_[current_] = seen || pending_exact_;
    take_(current_, v);
  }

  bool fail(JsonError& ec, ReadErrc e) {
    failure = e;
    ec = std::error_code(e);
    return false;
  }

  std::span<const MemberSpec> members_;
  const std::function<void(std::size_t, const MemberValue&)>& take_;
  ReadRules rules_;
  std::vector<std::optional<std::string>> folded_;
  std::vector<char> exact_seen_;
  int depth_ = 0;  // containers open around the current event
  std::string key_;
  std::string text_;
  std::size_t pending_ = kNone;  // the member whose name was read last
  bool pending_exact_ = false;
  std::size_t current_ = kNone;  // the member whose value is being read
  int capture_base_ = 0;         // depth of the container being collected; 0: none
  bool capture_ok_ = false;      // it is within kMaxMemberDepth
  boost::json::value_stack stack_;
};

}  // namespace

std::error_code read_members(std::string_view text, std::span<const MemberSpec> members,
                             const std::function<void(std::size_t, const MemberValue&)>& take,
                             ReadRules rules) {
  boost::json::parse_options opts;
  // Invalid UTF-8 is replaced in the values that are kept instead of failing the text.
  opts.allow_invalid_utf8 = true;
  // Depth only matters inside skipped members; the parser keeps its stack on the heap.
  opts.max_depth = 10000;
  boost::json::basic_parser<MemberHandler> parser(opts, members, take, rules);
  std::error_code ec;
  // With no more input to come, the parser stops at the end of the first value.
  parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().failure) return parser.handler().failure;
  return ec;
}

}  // namespace brisel::json
