// The owner's terms at work: counts what the node relays in the current
// quota period, keeps that count in the usage file, holds the quota by the
// byte budget the relays draw from, and pauses and resumes sharing by the
// quota and the schedule (terms/decide.hpp decides), and sets the bandwidth
// caps every agent runs with.
//
// The count comes from the program's counters by direction (NodeControl::
// take_traffic), taken at every look. The quota is held by the bytes
// themselves: the budget (relay/byte_budget.hpp) is set to what the period
// has left whenever the quota or the period changes, every relay takes what
// it moves from it, and the relay that finds it spent wakes this unit at
// once, which pauses sharing; nobody has to look at the figures for that,
// and no timer samples them. A budget found spent counts as the quota
// reached.
//
// The count is saved every `usage_save` when it changed, when the quota is
// reached, at a period's turn and when this unit ends, so a killed process
// loses at most `usage_save` of it. A new period starts from zero; counts
// recorded for a period that overlaps the current one (the owner moved the
// period's start) stay.
//
// It looks again when the terms change, when the budget is found spent, when
// the decision's next change is due (a window starts or ends, a period
// turns), when a save is due, at least every `terms_recheck` (the wall clock
// may have been set forward or back, which no steady timer sees), and when
// kicked (the machine woke from sleep, which steady clocks do not count on
// Linux). Every deadline is re-armed once it has passed, whether or not there
// was anything to do: an idle node looks about once a minute.
//
// Threading: a thread of its own waits on the clock; every method may be
// called from any thread. Lock order: this unit's lock before NodeControl's
// `mu_`; NodeControl's changes (which take `ops_mu_`) are called with no lock
// of this unit held. The budget's callback only takes this unit's `mu_`.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/node_control.hpp"
#include "app/usage_file.hpp"
#include "net/clock.hpp"
#include "terms/decide.hpp"
#include "terms/terms.hpp"
#include "util/timing.hpp"

namespace brisel::app {

class TermsControl {
 public:
  // Reads the usage file in `dir` (through `store`, shared with the other
  // units that keep parts of it; none: a store of its own), sets the caps
  // and decides once (both before the agent is first started) and starts
  // its thread.
  TermsControl(std::filesystem::path dir, NodeControl& node, const Clock& clock, Timing timing,
               std::shared_ptr<UsageStore> store = nullptr);
  // Takes the last count and saves it.
  ~TermsControl();
  TermsControl(const TermsControl&) = delete;
  TermsControl& operator=(const TermsControl&) = delete;

  // Applies `c` to the terms (terms::apply: a refused change returns its
  // terms::Errc and changes nothing), saves them (NodeControl::set_terms: a
  // failed save returns its error and changes nothing) and acts on them at
  // once: the caps apply, a pause begins or ends before this returns.
  std::error_code change(const terms::Change& c);

  // Looks again now (the machine woke from sleep). Returns at once.
  void kick();

  struct View {
    terms::Terms terms;
    Traffic used;  // in the current period
    terms::Period period;
    std::optional<TermsPause> pause;
  };
  // The current figures, the bytes relayed up to now included.
  View view();

 private:
  struct Step {
    std::optional<TermsPause> pause;
    std::optional<Usage> save;  // to be written
  };
  // Counts and decides; the caller holds mu_.
  Step look(bool save_now);
  // Sets the budget's allowance when the quota or the period has changed
  // since it was last set; the caller holds mu_.
  void set_budget();
  // One look and what it calls for; called with no lock held.
  void run_step(bool save_now);
  void loop(const std::stop_token& stop);

  const std::filesystem::path dir_;
  const std::shared_ptr<UsageStore> store_;
  NodeControl& node_;
  const Clock& clock_;
  const Timing timing_;

  std::mutex change_mu_;  // one change at a time, before step_mu_
  std::mutex step_mu_;    // one step at a time, before mu_
  std::mutex mu_;         // guards what follows
  std::condition_variable_any cv_;
  bool kicked_ = false;
  Usage usage_;
  bool unsaved_ = false;
  SteadyTime next_save_;                                            // always ahead of the last look
  std::optional<std::pair<std::int64_t, std::string>> budget_for_;  // quota, period's first day
  terms::Decision decision_;
  terms::Terms terms_;
  std::jthread thread_;
};

}  // namespace brisel::app
