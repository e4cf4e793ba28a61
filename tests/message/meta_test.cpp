// The metadata file form is read by every later version of the queue and by
// people debugging a stuck message, so the encoder is pinned to exact bytes
// and the decoder to the leniency (unknown keys, nulls) and strictness
// (wrong types) that keeps old files readable and broken ones rejected.
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "message/meta.h"

namespace postern::message {
namespace {

base::Time at(const char* text) { return *base::ParseRFC3339(text); }

Meta freshRecord() {
  Meta m;
  m.QueueID = "1765769125123456789-0123456789abcdef";
  m.CreatedAt = at("2025-12-15T03:25:25.1234Z");
  m.NextAttempt = m.CreatedAt;
  m.Envelope.MailFrom = "alice@example.org";
  m.Envelope.RcptTo = std::vector<std::string>{"bob@example.com", "carol@example.net"};
  m.ParsedHeaders = {{"From", "Alice <alice@example.org>"},
                     {"To", "bob@example.com"},
                     {"Date", ""},
                     {"Subject", "Hi"}};
  m.Delivery = DeliveryState{std::vector<DeliveryAction>{
      {std::string(kActionLocalInbox), "bob@example.com", "", false},
      {std::string(kActionRelaySMTP), "", "carol@example.net", false},
  }};
  return m;
}

TEST(Meta, FreshRecordEncodesExactly) {
  EXPECT_EQ(EncodeMeta(freshRecord()),
            R"({
  "queue_id": "1765769125123456789-0123456789abcdef",
  "created_at": "2025-12-15T03:25:25.1234Z",
  "envelope": {
    "mail_from": "alice@example.org",
    "rcpt_to": [
      "bob@example.com",
      "carol@example.net"
    ]
  },
  "parsed_headers": {
    "Date": "",
    "From": "Alice \u003calice@example.org\u003e",
    "Subject": "Hi",
    "To": "bob@example.com"
  },
  "attempts": 0,
  "next_attempt": "2025-12-15T03:25:25.1234Z",
  "delivery": {
    "actions": [
      {
        "kind": "local_inbox",
        "mailbox": "bob@example.com"
      },
      {
        "kind": "relay_smtp",
        "forward_to": "carol@example.net"
      }
    ]
  }
})");
}

TEST(Meta, RetriedRecordWithDoneActionsAndErrorsEncodesExactly) {
  Meta m = freshRecord();
  m.ParsedHeaders.clear();
  m.Attempts = 3;
  m.NextAttempt = at("2025-12-15T04:00:00Z");
  m.LastError = "451 4.7.1 try later";
  m.LastResponse = "451 4.7.1 try later";
  (*m.Delivery->Actions)[0].Done = true;
  EXPECT_EQ(EncodeMeta(m),
            R"({
  "queue_id": "1765769125123456789-0123456789abcdef",
  "created_at": "2025-12-15T03:25:25.1234Z",
  "envelope": {
    "mail_from": "alice@example.org",
    "rcpt_to": [
      "bob@example.com",
      "carol@example.net"
    ]
  },
  "attempts": 3,
  "next_attempt": "2025-12-15T04:00:00Z",
  "last_error": "451 4.7.1 try later",
  "last_smtp_response": "451 4.7.1 try later",
  "delivery": {
    "actions": [
      {
        "kind": "local_inbox",
        "mailbox": "bob@example.com",
        "done": true
      },
      {
        "kind": "relay_smtp",
        "forward_to": "carol@example.net"
      }
    ]
  }
})");
}

// An action refused for good while the others went on, in a plan made for
// a record queued without one: the marks come after "done" and after the
// actions, and read back as written.
TEST(Meta, FailedActionAndLegacyPlanEncodeExactlyAndReadBack) {
  Meta m = freshRecord();
  m.ParsedHeaders.clear();
  m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody";
  m.Delivery->Legacy = true;
  (*m.Delivery->Actions)[0].Done = true;
  DeliveryAction& refused = (*m.Delivery->Actions)[1];
  refused.Failed = true;
  refused.Detail = "RCPT failed: 550 5.1.1 nobody";
  refused.Status = "5.1.1";
  refused.Diagnostic = "550 5.1.1 nobody";
  const std::string file = EncodeMeta(m);
  EXPECT_EQ(file, R"({
  "queue_id": "1765769125123456789-0123456789abcdef",
  "created_at": "2025-12-15T03:25:25.1234Z",
  "envelope": {
    "mail_from": "alice@example.org",
    "rcpt_to": [
      "bob@example.com",
      "carol@example.net"
    ]
  },
  "attempts": 0,
  "next_attempt": "2025-12-15T03:25:25.1234Z",
  "last_error": "RCPT failed: 550 5.1.1 nobody",
  "last_smtp_response": "RCPT failed: 550 5.1.1 nobody",
  "delivery": {
    "actions": [
      {
        "kind": "local_inbox",
        "mailbox": "bob@example.com",
        "done": true
      },
      {
        "kind": "relay_smtp",
        "forward_to": "carol@example.net",
        "failed": true,
        "detail": "RCPT failed: 550 5.1.1 nobody",
        "status": "5.1.1",
        "diagnostic": "550 5.1.1 nobody"
      }
    ],
    "legacy": true
  }
})");
  auto back = DecodeMeta(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
  for (const char* wrong : {R"({"queue_id": "q", "delivery": {"actions": [{"failed": "yes"}]}})",
                            R"({"queue_id": "q", "delivery": {"legacy": 1}})"}) {
    EXPECT_FALSE(DecodeMeta(wrong).has_value()) << wrong;
  }
}

// Null sender, absent versus empty lists, zero times and no plan: the
// members that are easiest to get subtly wrong.
TEST(Meta, EmptyMembersEncodeAsNullEmptyOrOmitted) {
  Meta m;
  m.QueueID = "x";
  EXPECT_EQ(EncodeMeta(m), R"({
  "queue_id": "x",
  "created_at": "0001-01-01T00:00:00Z",
  "envelope": {
    "mail_from": "",
    "rcpt_to": null
  },
  "attempts": 0,
  "next_attempt": "0001-01-01T00:00:00Z"
})");

  m.Envelope.RcptTo = std::vector<std::string>{};
  m.Delivery = DeliveryState{};
  EXPECT_EQ(EncodeMeta(m), R"({
  "queue_id": "x",
  "created_at": "0001-01-01T00:00:00Z",
  "envelope": {
    "mail_from": "",
    "rcpt_to": []
  },
  "attempts": 0,
  "next_attempt": "0001-01-01T00:00:00Z",
  "delivery": {
    "actions": null
  }
})");

  m.Delivery->Actions = std::vector<DeliveryAction>{};
  EXPECT_NE(EncodeMeta(m).find("\"actions\": []\n"), std::string::npos);
}

TEST(Meta, HostileHeaderTextIsEscapedAndReadsBack) {
  Meta m = freshRecord();
  m.ParsedHeaders = {{"Subject", "a<b>&c\xE2\x80\xA8" "d\xE2\x80\xA9" "e\x01\t\"\\"},
                     {"From", "bad \xff\xfe utf8"},
                     {"X<&>", "k"}};
  const std::string file = EncodeMeta(m);
  EXPECT_NE(file.find(R"("Subject": "a\u003cb\u003e\u0026c\u2028d\u2029e\u0001\t\"\\")"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("From": "bad \ufffd\ufffd utf8")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("X\u003c\u0026\u003e": "k")"), std::string::npos) << file;

  auto back = DecodeMeta(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->ParsedHeaders["Subject"], m.ParsedHeaders["Subject"]);
  EXPECT_EQ(back->ParsedHeaders["From"], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8");
  EXPECT_EQ(back->ParsedHeaders["X<&>"], "k");
}

TEST(Meta, RoundTripKeepsEveryField) {
  Meta fresh = freshRecord();
  Meta retried = freshRecord();
  retried.Attempts = 7;
  retried.NextAttempt = at("2026-01-01T00:00:00.000000001Z");
  retried.LastError = "boom";
  retried.LastResponse = "550 no";
  (*retried.Delivery->Actions)[1].Done = true;
  Meta bare;
  bare.QueueID = "q";
  bare.Envelope.RcptTo = std::vector<std::string>{};
  Meta emptyPlan = bare;
  emptyPlan.Delivery = DeliveryState{std::vector<DeliveryAction>{}};
  Meta nullPlan = bare;
  nullPlan.Delivery = DeliveryState{};
  Meta signedCopies = freshRecord();
  signedCopies.DKIMDomain = "example.org";

  for (const Meta& m : {fresh, retried, bare, emptyPlan, nullPlan, signedCopies}) {
    auto back = DecodeMeta(EncodeMeta(m));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, m) << EncodeMeta(m);
  }
  // Written only when set, last, so every other record stays as it was.
  EXPECT_EQ(EncodeMeta(fresh).find("dkim_domain"), std::string::npos);
  EXPECT_TRUE(EncodeMeta(signedCopies).ends_with(",\n  \"dkim_domain\": \"example.org\"\n}"))
      << EncodeMeta(signedCopies);
}

TEST(Meta, DecodeIsLenientAboutAbsentUnknownAndNullMembers) {
  auto m = DecodeMeta(R"({
    "queue_id": "q1",
    "created_at": "2025-12-15T04:25:25.5+01:00",
    "envelope": {"mail_from": "a@b", "rcpt_to": null, "extra": 1},
    "parsed_headers": null,
    "future_key": {"nested": [1, 2, 3]},
    "attempts": 2,
    "last_error": null
  })");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->QueueID, "q1");
  EXPECT_EQ(base::FormatRFC3339Nano(m->CreatedAt), "2025-12-15T03:25:25.5Z");
  EXPECT_EQ(m->Envelope.MailFrom, "a@b");
  EXPECT_FALSE(m->Envelope.RcptTo.has_value());
  EXPECT_TRUE(m->ParsedHeaders.empty());
  EXPECT_EQ(m->Attempts, 2);
  EXPECT_TRUE(m->NextAttempt.IsZero()) << "a missing next_attempt means due at once";
  EXPECT_FALSE(m->Delivery.has_value()) << "no \"delivery\" means no plan, not an empty one";

  auto nullDelivery = DecodeMeta(R"({"queue_id": "q", "delivery": null})");
  ASSERT_TRUE(nullDelivery.has_value());
  EXPECT_FALSE(nullDelivery->Delivery.has_value());

  auto nullActions = DecodeMeta(R"({"delivery": {"actions": null}})");
  ASSERT_TRUE(nullActions.has_value());
  ASSERT_TRUE(nullActions->Delivery.has_value());
  EXPECT_FALSE(nullActions->Delivery->Actions.has_value());
}

TEST(Meta, DecodeRejectsMalformedFiles) {
  const char* cases[] = {
      "",
      "{",
      "{\"queue_id\": \"q\"} trailing",
      "[]",
      "null",
      R"({"queue_id": 5})",
      R"({"attempts": "3"})",
      R"({"attempts": 1.5})",
      R"({"attempts": 18446744073709551615})",
      R"({"created_at": "yesterday"})",
      R"({"next_attempt": 0})",
      R"({"envelope": []})",
      R"({"envelope": {"rcpt_to": "a@b"}})",
      R"({"envelope": {"rcpt_to": [1]}})",
      R"({"parsed_headers": {"From": 1}})",
      R"({"delivery": []})",
      R"({"delivery": {"actions": {}}})",
      R"({"delivery": {"actions": ["local_inbox"]}})",
      R"({"delivery": {"actions": [{"done": "yes"}]}})",
  };
  for (const char* text : cases) {
    auto m = DecodeMeta(text);
    EXPECT_FALSE(m.has_value()) << text;
    if (!m) {
      EXPECT_FALSE(m.error().Message().empty()) << text;
    }
  }
}

}  // namespace
}  // namespace postern::message
