/*
 * Pins down how an earnings answer is read from JSON into an EarningsDTO, and how an http or https
 * service origin is derived from a hub URL. The decode table sends each body through
 * decode_earnings and, when that succeeds, through write_earnings, so one text comparison covers
 * reading and writing together. Two further tests look at what such a comparison could hide: zero
 * or false against absent, and the digits used for a speed. Each case starts from a fresh record,
 * so the order of the cases does not matter.
 */
#include "app/earnings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel::app {
namespace {

// Comparisons are on the exact text, so the order of members, the spacing and the number format
// all count as part of the expected result.
std::string written(const EarningsDTO& e) {
  json::Writer w;
  write_earnings(w, e);
  return w.take();
}

struct DecodeCase {
  const char* name;
  const char* body;
  const char* want;  // as written again; nullptr: the decode fails
};

// An absent speed is written as null, while an absent salesOpen or genesis is left out altogether.
// Missing integers come back as 0, but a missing slot comes back as null.
TEST(EarningsDecode, ReadsAndWritesBackAsTheSnapshotShowsIt) {
  const DecodeCase cases[] = {
      {"full answer, unknown members ignored",
       R"({"score":87,"speedMbps":41.5,"earnedMicro":1250000,"yearlyMicro":9000000,)"
       R"("salesOpen":false,"genesis":{"slot":12,"hours":30,"required":72,"taken":130,"cap":500},)"
       R"("extra":[1,{"x":2}]})",
       R"({"score":87,"speedMbps":41.5,"earnedMicro":1250000,"yearlyMicro":9000000,)"
       R"("salesOpen":false,"genesis":{"slot":12,"hours":30,"required":72,"taken":130,"cap":500}})"},
      {"no speed, sales or genesis", R"({"score":5,"earnedMicro":1,"yearlyMicro":2})",
       R"({"score":5,"speedMbps":null,"earnedMicro":1,"yearlyMicro":2})"},
      {"null reads as absent", R"({"score":null,"speedMbps":null,"salesOpen":null,"genesis":null})",
       R"({"score":0,"speedMbps":null,"earnedMicro":0,"yearlyMicro":0})"},
      {"slot null, genesis members missing", R"({"genesis":{"slot":null,"cap":9}})",
       R"({"score":0,"speedMbps":null,"earnedMicro":0,"yearlyMicro":0,)"
       R"("genesis":{"slot":null,"hours":0,"required":0,"taken":0,"cap":9}})"},
      {"speed as an integer or exponent", R"({"speedMbps":1e2})",
       R"({"score":0,"speedMbps":100,"earnedMicro":0,"yearlyMicro":0})"},
      {"names without regard to case",
       R"({"SCORE":3,"speedmbps":0.25,"EarnedMicro":4,"YEARLYMICRO":5,"SalesOpen":true,)"
       R"("Genesis":{"SLOT":1,"Hours":2,"REQUIRED":3,"taken":4,"Cap":5}})",
       R"({"score":3,"speedMbps":0.25,"earnedMicro":4,"yearlyMicro":5,"salesOpen":true,)"
       R"("genesis":{"slot":1,"hours":2,"required":3,"taken":4,"cap":5}})"},
      {"exact spelling wins", R"({"score":1,"Score":2})",
       R"({"score":1,"speedMbps":null,"earnedMicro":0,"yearlyMicro":0})"},
      {"64-bit amounts", R"({"earnedMicro":9223372036854775807,"yearlyMicro":-1})",
       R"({"score":0,"speedMbps":null,"earnedMicro":9223372036854775807,"yearlyMicro":-1})"},
      {"only the first value counts", R"( {"score":7} trailing {"score":8})",
       R"({"score":7,"speedMbps":null,"earnedMicro":0,"yearlyMicro":0})"},
      {"fractional score", R"({"score":12.5})", nullptr},
      {"integer in exponent form", R"({"earnedMicro":1e3})", nullptr},
      {"integer beyond 64 bits", R"({"yearlyMicro":18446744073709551615})", nullptr},
      {"score as text", R"({"score":"5"})", nullptr},
      {"speed as text", R"({"speedMbps":"fast"})", nullptr},
      {"salesOpen as a number", R"({"salesOpen":1})", nullptr},
      {"genesis not an object", R"({"genesis":[1]})", nullptr},
      {"fractional genesis hours", R"({"genesis":{"hours":1.5}})", nullptr},
      {"slot as text", R"({"genesis":{"slot":"3"}})", nullptr},
      {"not an object", R"([{"score":1}])", nullptr},
      {"cut short", R"({"score":1)", nullptr},
      {"empty body", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarningsDTO e;
    // Differs from the default 0 and from every score in the table, so it shows whether the record
    // was touched. A successful decode must replace it even when the body has no score: the null
    // case expects 0, not -42.
    e.score = -42;
    const bool ok = decode_earnings(c.body, e);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(e.score, -42) << "a failed decode must leave the record alone";
    } else {
      // Stops the whole test on failure, since the text of a record that was not decoded would say
      // nothing useful.
      ASSERT_TRUE(ok);
      EXPECT_EQ(written(e), c.want);
    }
  }
}

// Looks at the members directly: a zero speed, a false salesOpen and slot 0 are values that were
// sent, and must not turn into absent ones.
TEST(EarningsDecode, KeepsAbsentApartFromZero) {
  EarningsDTO e;
  ASSERT_TRUE(
      decode_earnings(R"({"speedMbps":0,"salesOpen":false,"genesis":{"slot":0,"hours":0}})", e));
  EXPECT_EQ(e.speed_mbps, 0.0);
  EXPECT_EQ(e.sales_open, false);
  // Must hold before the next line reaches through genesis.
  ASSERT_TRUE(e.genesis);
  EXPECT_EQ(e.genesis->slot, 0);
}

// 0.1 has no exact binary form, so printing with a fixed high precision would give a long tail of
// digits instead of 0.1.
TEST(EarningsWrite, WritesSpeedInShortestForm) {
  EarningsDTO e;
  e.speed_mbps = 0.1;
  EXPECT_EQ(written(e), R"({"score":0,"speedMbps":0.1,"earnedMicro":0,"yearlyMicro":0})");
}

// ws becomes http and wss becomes https, while http and https stay. The scheme comes out in lower
// case but the host keeps its spelling, and the port and IPv6 brackets survive. Text that is not a
// URL gives an empty result.
TEST(ApiBase, DerivesTheServiceOriginFromTheHubUrl) {
  const struct {
    const char* hub;
    const char* want;
  } cases[] = {
      {"ws://127.0.0.1:8080/node/connect", "http://127.0.0.1:8080"},
      {"wss://hub.example.net/node/connect", "https://hub.example.net"},
      {"https://api.example.net/some/path", "https://api.example.net"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"WSS://Hub.Example.net/x", "https://Hub.Example.net"},
      {"wss://u:p@h:444/node?x=1#frag", "https://u:p@h:444?x=1#frag"},
      {"not a url", ""},
      {"garbage", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_base(c.hub), c.want) << c.hub;
  }
}

}  // namespace
}  // namespace brisel::app
