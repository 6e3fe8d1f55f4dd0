// The program's JSON rules: HTML-safe compact writing and the lenient reader.
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace brisel::json {
namespace {

TEST(JsonWriter, EscapesForHtmlAndWritesShortestNumbers) {
  Writer w;
  // The calls chain and the members come out in call order. The string mixes HTML characters,
  // control characters, U+2028 and a lone 0xFF byte, which is not valid UTF-8 and is written as
  // U+FFFD. NaN has no JSON form and becomes null. The integer is one beyond 2^53 in size, so a
  // detour through double would change its last digit.
  w.begin_object()
      .key("s")
      .string("<a href=\"x\">&</a>\\\n\t\x01\xE2\x80\xA8\xFF")
      .key("n")
      .number(12.5)
      .key("big")
      .number(1e21)
      .key("nan")
      .number(0.0 / 0.0)
      .key("i")
      .integer(-9007199254740993)
      .key("o")
      .begin_object()
      .end_object()
      .key("b")
      .boolean(false)
      .key("z")
      .null()
      .end_object();
  EXPECT_EQ(
      w.str(),
      R"({"s":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\\n\t\u0001\u2028)"
      "\xEF\xBF\xBD"
      R"(","n":12.5,"big":1e+21,"nan":null,"i":-9007199254740993,"o":{},"b":false,"z":null})");
}

// Reading stops after the first complete value: whatever follows it is ignored, even an opening
// brace, but an empty, blank or cut-off text is an error.
TEST(JsonReader, FirstValueOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" {} junk", true},
      {"{}{", true},
      {"12", true},
      {"12 ", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":}", false},
      {"nul", false},
      {"[1,2", false},
      {"\"abc", false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]"
       "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       false},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    // parse_first returns an error code, which is true on failure, hence the negation.
    EXPECT_EQ(!parse_first(c.text, v), c.ok) << c.text;
  }
}

TEST(JsonReader, LenientMembers) {
  boost::json::value v;
  ASSERT_FALSE(parse_first(
      R"({"TOKEN":"a","Token":"b","token":"exact","RUN":true,"ſtopped":true,"n":null,"extra":[1]})",
      v));
  const auto& o = v.get_object();
  std::string token;
  EXPECT_TRUE(read_string(o, "token", token));
  EXPECT_EQ(token, "exact");
  bool run = false;
  EXPECT_TRUE(read_bool(o, "run", run));
  EXPECT_TRUE(run);
  bool stopped = false;
  // The member's first letter is the long s, which matches a plain s when case is folded by
  // Unicode rules rather than ASCII ones.
  EXPECT_TRUE(read_bool(o, "stopped", stopped));
  EXPECT_TRUE(stopped);
  std::optional<bool> n;
  // A null member counts as read without error and leaves the optional empty.
  EXPECT_TRUE(read_bool(o, "n", n));
  EXPECT_FALSE(n);
  // Of differently cased names, the last wins.
  ASSERT_FALSE(parse_first(R"({"URL":"1","Url":"2"})", v));
  std::string url;
  EXPECT_TRUE(read_string(v.get_object(), "url", url));
  EXPECT_EQ(url, "2");
}

// An integer must be written as one: 1.0 and 1e3 are refused although their values are whole. The
// lowest 64-bit value fits, while 9223372036854775808 is one too large. A missing or null member
// succeeds and n keeps its 0.
TEST(JsonReader, TypesAreChecked) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t value;
  };
  const std::vector<Case> cases = {
      {R"({"n":12})", true, 12},   {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":12.5})", false, 0}, {R"({"n":1e3})", false, 0},
      {R"({"n":1.0})", false, 0},  {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":"12"})", false, 0}, {R"({"n":null})", true, 0},
      {R"({})", true, 0},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    ASSERT_FALSE(parse_first(c.text, v));
    std::int64_t n = 0;
    EXPECT_EQ(read_int64(v.get_object(), "n", n), c.ok) << c.text;
    EXPECT_EQ(n, c.value) << c.text;
  }
  boost::json::value v;
  ASSERT_FALSE(parse_first(R"({"s":true,"d":3})", v));
  std::string s;
  EXPECT_FALSE(read_string(v.get_object(), "s", s));
  std::optional<double> d;
  // The other direction is allowed: an integer is accepted where a double is wanted.
  EXPECT_TRUE(read_number(v.get_object(), "d", d));
  EXPECT_EQ(d, 3.0);
}

}  // namespace
}  // namespace brisel::json
