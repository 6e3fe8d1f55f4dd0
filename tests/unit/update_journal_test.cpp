// What a start does about an installation it finds half done, decided from
// the journal alone, and the records the journal and the bundle's marker keep.
#include <gtest/gtest.h>

#include "update/bundle_marker.hpp"
#include "update/update_journal.hpp"

namespace brisel::update {
namespace {

TEST(UpdateJournal, RecoveryDecisions) {
  using S = JournalState;
  using A = AtBundle;
  using P = Starter;
  using R = Recovery;
  struct Case {
    JournalState state;
    AtBundle at;
    Starter starter;
    Recovery want;
  };
  const Case cases[] = {
      // No journal: nothing to do.
      {S::kNone, A::kOld, P::kNone, R::kNothing},
      // Killed while copying: the bundle was never touched; the copy goes.
      {S::kStaging, A::kOld, P::kNone, R::kDiscard},
      {S::kStaging, A::kOther, P::kNone, R::kDiscard},
      // Staged, not exchanged: undone.
      {S::kStaged, A::kOld, P::kNone, R::kDiscard},
      // Exchanged, but killed before recording it: the new version is in
      // place and this start is its first; it adopts the installation.
      {S::kStaged, A::kNew, P::kNone, R::kAdopt},
      {S::kSwapped, A::kNew, P::kNone, R::kAdopt},
      // Another process is the new version's start and still runs.
      {S::kSwapped, A::kNew, P::kAlive, R::kGoOn},
      // The new version started and ended without confirming: it does not run.
      {S::kSwapped, A::kNew, P::kGone, R::kRollBack},
      {S::kStaged, A::kNew, P::kGone, R::kRollBack},
      // Already given back (a roll-back killed before it removed the journal).
      {S::kSwapped, A::kOld, P::kGone, R::kDiscard},
      {S::kRollingBack, A::kOld, P::kNone, R::kDiscard},
      // A roll-back killed before the exchange: finished.
      {S::kRollingBack, A::kNew, P::kAlive, R::kRollBack},
      {S::kRollingBack, A::kNew, P::kGone, R::kRollBack},
      // Confirmed: only the previous copy is left to remove.
      {S::kConfirmed, A::kNew, P::kGone, R::kDiscard},
      // The owner put another bundle there meanwhile: the journal goes, the
      // bundle stays.
      {S::kSwapped, A::kOther, P::kNone, R::kDiscard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_recovery(c.state, c.at, c.starter), c.want)
        << static_cast<int>(c.state) << " " << static_cast<int>(c.at) << " "
        << static_cast<int>(c.starter);
  }
}

TEST(UpdateJournal, RecordsReadBack) {
  Journal j;
  j.state = JournalState::kSwapped;
  j.version = "0.8.0";
  j.new_id = 12;
  j.old_id = 34;
  j.starter = 5678;
  EXPECT_EQ(journal_json(j),
            R"({"state":"swapped","version":"0.8.0","new":12,"old":34,"starter":5678})"
            "\n");
  const auto back = parse_journal(journal_json(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, JournalState::kSwapped);
  EXPECT_EQ(back->version, "0.8.0");
  EXPECT_EQ(back->new_id, 12U);
  EXPECT_EQ(back->old_id, 34U);
  EXPECT_EQ(back->starter, 5678);
  // Anything else is a staging that never finished.
  for (const char* bad :
       {"", "{", "[]", R"({"state":"staging","version":"1","new":1,"old":2,"starter":0})",
        R"({"state":"swapped","version":"1","new":0,"old":2,"starter":0})",
        R"({"state":"swapped","version":"1","new":"1","old":2,"starter":0})"})
    EXPECT_FALSE(parse_journal(bad)) << bad;
}

TEST(BundleMarker, ReadsOnlySafeLists) {
  const auto m = parse_marker(
      R"({"name":"brisel-node","version":"0.8.0","files":["brisel-node.png","brisel-node","lib/x.so"]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files, (std::vector<std::string>{"brisel-node", "brisel-node.png", "lib/x.so"}));
  EXPECT_EQ(parse_marker(marker_json(*m))->files, m->files);
  for (const char* bad :
       {R"({"name":"","version":"1","files":[]})", R"({"name":"n","version":"1"})",
        R"({"name":"n","version":"1","files":["../x"]})",
        R"({"name":"n","version":"1","files":["/etc/x"]})",
        R"({"name":"n","version":"1","files":["a//b"]})",
        R"({"name":"n","version":"1","files":["./a"]})",
        R"({"name":"n","version":"1","files":[1]})"})
    EXPECT_FALSE(parse_marker(bad)) << bad;
}

}  // namespace
}  // namespace brisel::update
