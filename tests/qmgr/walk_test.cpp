// The plan walk as a table, without files or sockets: a record and the last
// outcome in, the next effect and the changed record out. One row per rule:
// where a walk starts, what each outcome leads to, when a failure defers,
// expires or bounces, what a notice will report, and how a record without
// a plan becomes one.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmgr/walk.h"

namespace postern::qmgr {
namespace {

using message::DeliveryAction;
using K = Effect::Kind;

base::Time at(const char* text) { return *base::ParseRFC3339(text); }

DeliveryAction local(std::string mailbox, bool done = false) {
  return {"local_inbox", std::move(mailbox), "", done};
}
DeliveryAction forward(std::string to, bool done = false) {
  return {"forward", "", std::move(to), done};
}
DeliveryAction relay(std::string to, bool done = false) {
  return {"relay_smtp", "", std::move(to), done};
}

message::Meta record(std::optional<std::vector<DeliveryAction>> plan) {
  message::Meta m;
  m.QueueID = "1765767600000000000-00000000000000aa";
  m.CreatedAt = at("2025-12-15T03:00:00Z");
  m.Envelope.MailFrom = "alice@example.org";
  m.Envelope.RcptTo = std::vector<std::string>{"bob@example.com"};
  m.LastResponse = "earlier";
  if (plan) m.Delivery = message::DeliveryState{std::move(*plan)};
  return m;
}

deliver::Result withReply(deliver::Result r, std::string reply, std::string status) {
  r.Reply = std::move(reply);
  r.Status = std::move(status);
  return r;
}

struct Want {
  K kind;
  size_t action = 0;
  bool last = false;
  std::optional<size_t> done{};
  std::optional<ActionKind> failed{};
  std::optional<BounceReason> reason{};
  bool logged = true;
};

struct Row {
  const char* name;
  message::Meta meta;
  Outcome last;
  Want want;
  // What the record must look like afterwards; receives the record before.
  std::function<void(message::Meta& expected)> change = [](message::Meta&) {};
  bool notices = false;
};

TEST(Walk, EachRecordAndOutcomeGivesTheNextEffect) {
  const std::vector<DeliveryAction> mixed = {local("bob@example.com"), forward("carol@far.example"),
                                             relay("dave@other.example")};
  auto done = [](std::vector<DeliveryAction> plan, size_t upTo) {
    for (size_t i = 0; i < upTo; ++i) plan[i].Done = true;
    return plan;
  };
  // The record of plan with action i refused for good before.
  auto failedAt = [](std::vector<DeliveryAction> plan, size_t i) {
    plan[i].Failed = true;
    plan[i].Detail = "RCPT failed: 550 5.1.1 nobody";
    plan[i].Status = "5.1.1";
    plan[i].Diagnostic = "550 5.1.1 nobody";
    message::Meta m = record(std::move(plan));
    m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody";
    return m;
  };
  message::Meta owed = record(mixed);
  owed.NoticeID = "1765767600000000099-0000000000000099";
  const std::string later = "451 4.3.0 later";
  const deliver::Result grey = withReply(deliver::Result::Temp("RCPT failed: " + later), later,
                                         "4.3.0");
  const deliver::Result refused =
      withReply(deliver::Result::Perm("RCPT failed: 550 5.1.1 nobody"), "550 5.1.1 nobody",
                "5.1.1");

  const std::vector<Row> rows = {
      // Where a walk starts.
      {"first action local, more follow", record(mixed), Outcome::Begin(), {K::Store, 0, false}},
      {"last action local", record(done({local("a@x.test"), local("b@x.test")}, 1)),
       Outcome::Begin(), {K::Store, 1, true}},
      {"first action a forward", record(done(mixed, 1)), Outcome::Begin(), {K::Send, 1}},
      {"every action done", record(done(mixed, 3)), Outcome::Begin(), {K::Remove}},
      {"a bounce decided before is finished, not delivered", owed, Outcome::Begin(),
       {K::Bounce, 0, false, std::nullopt, std::nullopt, std::nullopt, true}},
      {"an unknown kind bounces quietly", record(std::vector{DeliveryAction{"pigeon", "", "x", false}}),
       Outcome::Begin(),
       {K::Bounce, 0, false, std::nullopt, ActionKind::Unknown, BounceReason::UnknownAction, false},
       [](message::Meta& m) { m.LastError = "unknown delivery action: pigeon"; }},
      // A record without a plan gets one, recorded before anything is sent.
      {"no plan", record(std::nullopt), Outcome::Begin(), {K::Record, kNewPlan},
       [](message::Meta& m) {
         m.Delivery = message::DeliveryState{std::vector{relay("bob@example.com")}, true};
       }},
      {"the new plan recorded", record(std::vector{relay("bob@example.com")}),
       Outcome::Recorded(kNewPlan), {K::Send, 0}},
      {"no plan and nobody to send to",
       [] {
         message::Meta m = record(std::nullopt);
         m.Envelope.RcptTo.reset();
         return m;
       }(),
       Outcome::Begin(), {K::Bounce, 0, false, std::nullopt, ActionKind::Legacy,
                          BounceReason::Permanent},
       [](message::Meta& m) { m.LastError = m.LastResponse = "empty recipient list"; }},
      // Outcomes of a step.
      {"a copy made, more follow: record it", record(mixed), Outcome::Stored(0), {K::Record, 0},
       [](message::Meta& m) { (*m.Delivery->Actions)[0].Done = true; }},
      {"the last copy made: remove, no record", record({{local("a@x.test")}}), Outcome::Stored(0),
       {K::Remove, 0, false, 0},
       [](message::Meta& m) { (*m.Delivery->Actions)[0].Done = true; }},
      {"recorded: report it and go on", record(done(mixed, 1)), Outcome::Recorded(0),
       {K::Send, 1, false, 0}},
      {"sent: record it", record(done(mixed, 1)),
       Outcome::Sent(1, deliver::Result::Ok("250 ok")), {K::Record, 1},
       [](message::Meta& m) { (*m.Delivery->Actions)[1].Done = true; }},
      // Failures.
      {"a mailbox not writable defers", record(mixed), Outcome::StoreFailed(0, "disk full"),
       {K::Defer, 0, false, std::nullopt, ActionKind::LocalInbox},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastError = m.LastResponse = "disk full";
         m.NextAttempt = at("2025-12-15T03:26:25Z");
       }},
      // One recipient refused costs the others nothing: the action is
      // marked failed (with what a notice reports of it, when notices are
      // on), recorded, and the walk goes on; the message bounces once
      // every action is over.
      {"refused for good, more follow: marked failed and recorded", record(done(mixed, 1)),
       Outcome::Sent(1, refused), {K::Record, 1, false, std::nullopt, ActionKind::Forward},
       [](message::Meta& m) {
         m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody";
         auto& a = (*m.Delivery->Actions)[1];
         a.Failed = true;
         a.Detail = "RCPT failed: 550 5.1.1 nobody";
       }},
      {"the first of three refused: the others are still tried",
       record(std::vector{relay("typo@remote.example"), relay("bob@other.example"),
                          local("carol@here.example")}),
       Outcome::Sent(0, refused), {K::Record, 0, false, std::nullopt, ActionKind::RelaySMTP},
       [](message::Meta& m) {
         m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody";
         auto& a = (*m.Delivery->Actions)[0];
         a.Failed = true;
         a.Detail = "RCPT failed: 550 5.1.1 nobody";
         a.Status = "5.1.1";
         a.Diagnostic = "550 5.1.1 nobody";
       },
       true},
      {"a refusal recorded: go on, no success reported", failedAt(done(mixed, 1), 1),
       Outcome::Recorded(1), {K::Send, 2}},
      {"a walk starts past a refused action", failedAt(done(mixed, 1), 1), Outcome::Begin(),
       {K::Send, 2}},
      {"a copy before a bounce is no last copy",
       failedAt({forward("carol@far.example"), local("bob@example.com")}, 0), Outcome::Begin(),
       {K::Store, 1, false}},
      {"the last action refused: bounce at once, no reply: 5.0.0", record(done(mixed, 2)),
       Outcome::Sent(2, deliver::Result::Perm("domain not found")),
       {K::Bounce, 2, false, std::nullopt, ActionKind::RelaySMTP, BounceReason::Permanent},
       [](message::Meta& m) {
         m.LastError = m.LastResponse = "domain not found";
         auto& a = (*m.Delivery->Actions)[2];
         a.Failed = true;
         a.Detail = "domain not found";
         a.Status = "5.0.0";
         a.Diagnostic = "domain not found";
       },
       true},
      {"the rest delivered after a refusal: bounce with the refusal's text",
       [&] {
         message::Meta m = failedAt(done(mixed, 3), 1);
         (*m.Delivery->Actions)[1].Done = false;
         m.LastError = m.LastResponse = "451 a later failure";
         return m;
       }(),
       Outcome::Recorded(2),
       {K::Bounce, 1, false, 2, std::nullopt, BounceReason::Permanent},
       [](message::Meta& m) { m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody"; }},
      {"later after a refusal: defer what is left, the refusal stays",
       failedAt(done(mixed, 1), 1), Outcome::Sent(2, grey),
       {K::Defer, 2, false, std::nullopt, ActionKind::RelaySMTP},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastError = m.LastResponse = "RCPT failed: 451 4.3.0 later";
         m.NextAttempt = at("2025-12-15T03:26:25Z");
       }},
      {"expired after a refusal: the refusal keeps its own report",
       [&] {
         message::Meta m = failedAt(mixed, 1);
         m.CreatedAt = at("2025-12-10T03:25:25Z");
         return m;
       }(),
       Outcome::StoreFailed(0, "disk full"),
       {K::Bounce, 0, false, std::nullopt, ActionKind::LocalInbox, BounceReason::Expired},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastResponse = "disk full";
         m.LastError = "expired after 120h: disk full";
         (*m.Delivery->Actions)[0].Status = "4.4.7";
         (*m.Delivery->Actions)[0].Diagnostic = "disk full";
         (*m.Delivery->Actions)[2].Status = "4.4.7";
       },
       true},
      {"later: defer with the back-off", record(done(mixed, 1)), Outcome::Sent(1, grey),
       {K::Defer, 1, false, std::nullopt, ActionKind::Forward},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastError = m.LastResponse = "RCPT failed: 451 4.3.0 later";
         m.NextAttempt = at("2025-12-15T03:26:25Z");
       }},
      {"an answer with no flag counts as later", record(done(mixed, 1)),
       Outcome::Sent(1, deliver::Result{false, false, false, "odd"}),
       {K::Defer, 1, false, std::nullopt, ActionKind::Forward},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastError = m.LastResponse = "odd";
         m.NextAttempt = at("2025-12-15T03:26:25Z");
       }},
      {"later, past the lifetime: bounce as expired", [&] {
         message::Meta m = record(done(mixed, 1));
         m.CreatedAt = at("2025-12-10T03:25:25Z");
         return m;
       }(),
       Outcome::Sent(1, grey),
       {K::Bounce, 1, false, std::nullopt, ActionKind::Forward, BounceReason::Expired},
       [](message::Meta& m) {
         m.Attempts = 1;
         m.LastResponse = "RCPT failed: 451 4.3.0 later";
         m.LastError = "expired after 120h: " + m.LastResponse;
         (*m.Delivery->Actions)[1].Status = "4.3.0";
         (*m.Delivery->Actions)[1].Diagnostic = "451 4.3.0 later";
         (*m.Delivery->Actions)[2].Status = "4.4.7";
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Policy policy;
    policy.Now = at("2025-12-15T03:25:25Z");
    policy.Notices = row.notices;
    message::Meta meta = row.meta;
    message::Meta expected = row.meta;
    row.change(expected);
    const Effect got = Next(meta, row.last, policy);
    EXPECT_EQ(got.kind, row.want.kind);
    if (got.kind != K::Remove) {
      EXPECT_EQ(got.Action, row.want.action);
    }
    EXPECT_EQ(got.Last, row.want.last);
    EXPECT_EQ(got.Done, row.want.done);
    EXPECT_EQ(got.Failed, row.want.failed);
    EXPECT_EQ(got.Reason, row.want.reason);
    if (got.kind == K::Bounce) {
      EXPECT_EQ(got.Logged, row.want.logged);
    }
    if (got.kind == K::Defer) {
      EXPECT_EQ(got.Detail, expected.LastResponse);
    }
    EXPECT_EQ(meta, expected);
  }
}

TEST(Walk, APlanFromTheEnvelopeHasOneRelayPerDistinctAddress) {
  message::Envelope env;
  env.RcptTo = std::vector<std::string>{"Bob@X.test", "<bob@x.test>", "carol@y.test", "nobody",
                                        ""};
  EXPECT_EQ(PlanFromEnvelope(env), (std::vector{relay("bob@x.test"), relay("carol@y.test")}));
  EXPECT_TRUE(PlanFromEnvelope(message::Envelope{}).empty());
}

}  // namespace
}  // namespace postern::qmgr
