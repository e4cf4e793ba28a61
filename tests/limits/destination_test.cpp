// The destination state machine, matching and the fair order, as tables:
// time and outcomes in, permits out.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits/destination.h"

namespace postern::limits {
namespace {

using std::chrono::seconds;
using Kind = Permit::Kind;

// Script times are offsets in seconds from one fixed instant, so no run depends on the real clock.
// The product is near 1.8e18 nanoseconds, which still fits in int64_t (about 9.2e18).
base::Time at(int64_t s) { return base::Time::FromUnixNanos((1'800'000'000 + s) * 1'000'000'000); }

// One step of a script: ask at a time (expecting a permit), or finish the
// oldest open send (started when it was asked) with an answer.
struct Step {
  enum class Op { Ask, Finish } op;
  int64_t time;
  Kind expect = Kind::Go;  // Ask: the permit
  Answer answer = Answer::Delivered;  // Finish
  int64_t cap = -1;  // after the step, when not -1: the connection limit
  bool probe = false;  // Ask: the permit is a probe
};

// The empty answer is filler that an Ask step does not read. The probe flag stays false, so a
// plain ask also asserts that the permit is not a probe.
Step ask(int64_t t, Kind k, int64_t cap = -1) { return {Step::Op::Ask, t, k, {}, cap}; }
Step probe(int64_t t) { return {Step::Op::Ask, t, Kind::Go, {}, -1, true}; }
// No start time is given here: the loop takes that of the oldest open send, so the order of the
// asks decides which send an answer belongs to.
Step finish(int64_t t, Answer a, int64_t cap = -1) { return {Step::Op::Finish, t, {}, a, cap}; }

struct Script {
  const char* name;
  config::DestinationLimits limits;
  std::vector<Step> steps;
};

// A minDelay of 0 means no pause: such scripts get several Go permits within the same second.
config::DestinationLimits limitsOf(int64_t concurrency, int64_t minDelay = 0,
                                   int64_t recovery = 60) {
  config::DestinationLimits l;
  l.Concurrency = concurrency;
  l.MinDelay = seconds(minDelay);
  l.Recovery = seconds(recovery);
  return l;
}

TEST(DestinationState, ScriptsGiveThePermitsExpected) {
  // A failure that starts an outage, or a failed probe, puts the next probe this far ahead:
  // Unreachable at 1 allows a probe at 301, and that probe failing at 302 moves the next to 602.
  const base::Duration probeEvery = seconds(300);
  // When the limit falls, open sends are not cut off. In the third script the 421 at 2 halves 4 to
  // 2 while three sends are still open, so the ask at 2 waits, and only after those three finish
  // do two new ones start at 3. In the recovery script the fall at 0 leaves 2; a success at 20 is
  // too early, the one at 61 gives 3, the one at 62 comes only a second after that growth, and the
  // one at 130 gives 4.
  const std::vector<Script> scripts = {
      {"the connection limit holds, and a finished send frees its place",
       limitsOf(2),
       {ask(0, Kind::Go), ask(0, Kind::Go), ask(0, Kind::Wait),
        finish(1, Answer::Delivered), ask(1, Kind::Go), ask(1, Kind::Wait)}},
      {"a pause between deliveries is kept, and says when it ends",
       limitsOf(5, 10),
       {ask(0, Kind::Go), ask(5, Kind::Wait), ask(10, Kind::Go), ask(19, Kind::Wait)}},
      {"a 421 halves the limit to a floor of one; a refusal leaves it",
       limitsOf(4),
       {ask(0, Kind::Go), ask(0, Kind::Go), ask(0, Kind::Go), ask(0, Kind::Go),
        finish(1, Answer::Refused, 4), ask(1, Kind::Go, 4), finish(2, Answer::Throttled, 2),
        ask(2, Kind::Wait), finish(3, Answer::Delivered, 2), finish(3, Answer::Delivered, 2),
        finish(3, Answer::Delivered, 2), ask(3, Kind::Go), ask(3, Kind::Go),
        ask(3, Kind::Wait), finish(4, Answer::Throttled, 1), finish(4, Answer::Throttled, 1),
        ask(4, Kind::Go), ask(4, Kind::Wait)}},
      {"421s on connections opened before the limit fell halve it only once",
       limitsOf(8),
       {ask(0, Kind::Go), ask(0, Kind::Go), ask(0, Kind::Go), finish(1, Answer::Throttled, 4),
        finish(1, Answer::Throttled, 4), finish(1, Answer::Throttled, 4)}},
      {"the limit grows back by one per recovery period of successes",
       limitsOf(4, 0, 60),
       {ask(0, Kind::Go), finish(0, Answer::Throttled, 2), ask(10, Kind::Go),
        finish(20, Answer::Delivered, 2), ask(61, Kind::Go), finish(61, Answer::Delivered, 3),
        ask(62, Kind::Go), finish(62, Answer::Delivered, 3), ask(130, Kind::Go),
        finish(130, Answer::Delivered, 4)}},
      {"a destination that is down costs one probe per interval; the rest defer",
       limitsOf(10),
       {ask(0, Kind::Go), ask(0, Kind::Go), finish(1, Answer::Unreachable),
        ask(2, Kind::Defer), ask(299, Kind::Defer),
        // The send begun before the fall fails too: the next probe stays put.
        finish(250, Answer::Unreachable), ask(300, Kind::Defer), probe(301), ask(301, Kind::Wait),
        finish(302, Answer::Unreachable), ask(303, Kind::Defer), ask(601, Kind::Defer),
        probe(602), ask(602, Kind::Wait), finish(603, Answer::Delivered), ask(603, Kind::Go),
        ask(603, Kind::Go)}},
      {"a refusal from a probe says the destination is back",
       limitsOf(3),
       {ask(0, Kind::Go), finish(0, Answer::Unreachable), probe(300),
        finish(301, Answer::Refused), ask(301, Kind::Go)}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    DestinationState state;
    // Start times of the sends still open, oldest first; its size is the count the state itself
    // must report.
    std::vector<int64_t> started;
    for (size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.steps[i];
      if (step.op == Step::Op::Ask) {
        const Permit p = state.Ask(script.limits, at(step.time));
        EXPECT_EQ(p.kind, step.expect);
        EXPECT_EQ(p.Probe, step.probe);
        // Only Go takes a place. Wait and Defer open no send, so there is nothing to finish for
        // them later.
        if (p.kind == Kind::Go) started.push_back(step.time);
      } else {
        // Stops a script that has more finishes than permits before front() is called on an empty
        // vector.
        ASSERT_FALSE(started.empty());
        const int64_t begun = started.front();
        started.erase(started.begin());
        // The start time matters as much as the answer: with a limit of 8, a 421 at 1 gives 4, and
        // the next 421, on a send also begun at 0, predates that fall and leaves 4.
        state.Finish(script.limits, step.answer, at(begun), at(step.time), probeEvery, "why");
      }
      if (step.cap >= 0) {
        EXPECT_EQ(state.Cap(script.limits), step.cap);
      }
      // Holds after each step, so a finish must free its place whatever the answer was.
      EXPECT_EQ(state.Open(), static_cast<int64_t>(started.size()));
    }
  }
}

// The pause runs from the last permit, not from the refused ask: Go at 0 with a 10 second pause
// gives an end of 10 when asked at 3, not 13.
TEST(DestinationState, WaitForAPauseNamesItsEnd) {
  DestinationState state;
  const auto limits = limitsOf(5, 10);
  ASSERT_EQ(state.Ask(limits, at(0)).kind, Kind::Go);
  const Permit p = state.Ask(limits, at(3));
  EXPECT_EQ(p.kind, Kind::Wait);
  EXPECT_EQ(p.Until, at(10));
  // Waiting on the connection limit names no time: a finished send ends it.
  DestinationState full;
  ASSERT_EQ(full.Ask(limitsOf(1), at(0)).kind, Kind::Go);
  EXPECT_TRUE(full.Ask(limitsOf(1), at(0)).Until.IsZero());
  // Peek takes nothing.
  DestinationState fresh;
  EXPECT_EQ(fresh.Peek(limitsOf(1), at(0)).kind, Kind::Go);
  EXPECT_EQ(fresh.Open(), 0);
}

// A rule's first list is compared with the recipient domain and its second with the exchanger. A
// hit yields the rule's name as key and the rule's limits; otherwise the key is the domain in
// lower case, with the default limit of 7.
TEST(DestinationMatch, ReceiverEntriesThenTheDomainItself) {
  config::DestinationSettings settings;
  settings.Defaults.Concurrency = 7;
  // The exchanger entry starts with a dot, and the case that meets it has a trailing dot on the
  // host name; neither may prevent the match.
  config::DestinationRule microsoft{"microsoft", {"outlook.com", "hotmail.com"},
                                    {".protection.outlook.com"}, limitsOf(2)};
  // Without a leading dot the entry covers google.com itself and names below it. Matching stops at
  // label boundaries, so notgoogle.com falls through to the defaults.
  config::DestinationRule google{"google", {"gmail.com"}, {"google.com"}, limitsOf(3)};
  settings.Rules = {microsoft, google};
  struct Case {
    const char* domain;
    const char* exchanger;
    const char* key;
    int64_t concurrency;
  };
  const Case cases[] = {
      {"outlook.com", "", "microsoft", 2},
      {"Mail.Hotmail.COM", "", "microsoft", 2},  // a subdomain, any case
      {"nothotmail.com", "", "nothotmail.com", 7},  // not a subdomain
      {"contoso.example", "contoso-example.mail.protection.outlook.com.", "microsoft", 2},
      {"firm.example", "aspmx.l.google.com", "google", 3},
      {"firm.example", "google.com", "google", 3},
      {"firm.example", "notgoogle.com", "firm.example", 7},
      {"Firm.Example", "", "firm.example", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + std::string(" via ") + c.exchanger);
    const Match m = MatchDestination(settings, c.domain, c.exchanger);
    EXPECT_EQ(m.Key, c.key);
    EXPECT_EQ(m.Limits.Concurrency, c.concurrency);
  }
  EXPECT_EQ(DomainOf("Ann@Example.ORG"), "example.org");
  EXPECT_EQ(DomainOf("nobody"), "");
}

// Each round takes one id per destination, in order of first appearance: s1, f1, o1, then s2, f2,
// then s3. One long backlog therefore cannot hold up the others.
TEST(FairOrder, DestinationsTakeTurnsKeepingTheirOwnOrder) {
  const std::map<std::string, std::string> dest = {
      {"s1", "slow"}, {"s2", "slow"}, {"s3", "slow"}, {"f1", "fast"}, {"f2", "fast"}, {"o1", "other"}};
  // An empty key marks an id as unknown. Such ids must not be grouped under that shared key, or u2
  // would have to wait for the second round behind u1.
  const auto keyOf = [&](const std::string& id) {
    auto it = dest.find(id);
    return it == dest.end() ? std::string() : it->second;
  };
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"s1", "s2", "s3", "f1", "f2", "o1"}, {"s1", "f1", "o1", "s2", "f2", "s3"}},
      // Unknown ids are destinations of their own: they are not held back.
      {{"s1", "s2", "u1", "u2", "f1"}, {"s1", "u1", "u2", "f1", "s2"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FairOrder(c.in, keyOf), c.out);
}

}  // namespace
}  // namespace postern::limits
