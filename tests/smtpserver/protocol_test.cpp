// The session's protocol logic without sockets: command parsing helpers and
// the state machine, driven by tables of command sequences with the exact
// replies and the state they must leave behind.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "smtpserver/protocol.h"
#include "srs/srs.h"

namespace postern::smtpserver {
namespace {

// Checks the helpers that take a command line apart, then drives Protocol with parsed commands,
// comparing the reply text, the returned Effect and the state left behind. Protocol does no I/O
// here: an Effect such as ReadData or StartTLS asks the caller to act, and the caller reports back
// through DataQueued, DataRefused or TLSStarted. A fake recipient policy decides which domains and
// mailboxes exist. The later tests cover limits that build up over a session, so the order and
// number of commands in them matter.
TEST(SplitCommand, VerbUpperCasedArgumentTrimmed) {
  struct Case {
    const char* line;
    // Everything before the first space. With a tab in place of the space the whole line, address
    // included, becomes one upper-cased verb, and with a leading space the verb is empty.
    const char* verb;
    const char* arg;
  } cases[] = {
      {"EHLO client.example", "EHLO", "client.example"},
      {"ehlo   client.example  ", "EHLO", "client.example"},
      {"quit", "QUIT", ""},
      {"NOOP\r\n", "NOOP", ""},
      {"MAIL FROM:<a@b> SIZE=10", "MAIL", "FROM:<a@b> SIZE=10"},
      {"MAIL\tFROM:<a@b>", "MAIL\tFROM:<A@B>", ""},  // only a space separates
      {" NOOP", "", "NOOP"},
      {"DATA ", "DATA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Command cmd = splitCommand(c.line);
    EXPECT_EQ(cmd.verb, c.verb);
    EXPECT_EQ(cmd.arg, c.arg);
  }
}

// The keyword matches in any case, while the path keeps its own. The path runs from the first
// opening bracket to the first closing one, so <x@y>> gives x@y and <a<b@c> gives a<b@c. An empty
// path is valid after FROM, where it is the null sender of a bounce, but not after TO.
TEST(ParsePathArg, FromAndToPaths) {
  struct Case {
    const char* arg;
    const char* which;
    bool ok;
    const char* path;
  } cases[] = {
      {"FROM:<a@b.example>", "FROM", true, "a@b.example"},
      {"from: <A@B.example>", "FROM", true, "A@B.example"},
      {"  FROM:<a@b> SIZE=1000 BODY=8BITMIME", "FROM", true, "a@b"},
      {"FROM:<>", "FROM", true, ""},
      {"FROM:a@b", "FROM", false, ""},
      {"FROM:<a@b", "FROM", false, ""},
      {"FROM <a@b>", "FROM", false, ""},
      {"TO:<a@b>", "FROM", false, ""},
      {"", "FROM", false, ""},
      {"FROM:", "FROM", false, ""},
      {"TO:<x@y>", "TO", true, "x@y"},
      {"to:<x@y>>", "TO", true, "x@y"},
      {"TO:<>", "TO", false, ""},
      {"TO:<a<b@c>", "TO", true, "a<b@c"},
      {"TOO:<a@b>", "TO", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const PathArg p = parsePathArg(c.arg, c.which);
    EXPECT_EQ(p.ok, c.ok);
    // The path is compared only for rows that parse; what a refused argument leaves in it is not
    // specified here.
    if (c.ok) {
      EXPECT_EQ(p.path, c.path);
    }
  }
}

TEST(RecipientDomain, AfterTheLastAtLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"user@Example.ORG", "example.org"},
      {"  a@b@Sub.Example  ", "sub.example"},
      {"nodomain", ""},
      {"user@", ""},
      {"", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(recipientDomain(addr), want) << addr;
}

TEST(LogArg, LongArgumentsAreCutAt256Bytes) {
  EXPECT_EQ(logArg(std::string(256, 'a')), std::string(256, 'a'));
  // The ellipsis comes on top of the 256 bytes and marks the cut, so an argument of exactly 256
  // bytes stays distinguishable from a longer one.
  EXPECT_EQ(logArg(std::string(300, 'a')), std::string(256, 'a') + "\u2026");
}

// Local domain example.org with mailboxes user@ and alias@; everything else
// is foreign.
class FakePolicy : public RecipientPolicy {
 public:
  bool IsLocalDomain(std::string_view domain) const override { return domain == "example.org"; }
  // Also an exact comparison, so the mixed-case spelling needs an entry of its own to be found as
  // written.
  bool RecipientKnown(std::string_view addr) const override {
    return addr == "user@example.org" || addr == "alias@example.org" ||
           addr == "User@Example.org";
  }
};

struct Step {
  const char* line;
  const char* replies;  // all reply lines, CR LF separated
  // Defaults to None, so a step names an effect only where the caller has work to do.
  Effect effect = Effect::None;
};

struct Script {
  const char* name;
  bool relay;
  // Means that TLS is configured, not that the EHLO reply lists it: with tlsActive also true, as
  // under implicit TLS, STARTTLS is neither listed nor accepted.
  bool tlsOffered;
  bool tlsActive;
  std::vector<Step> steps;
  // Checked once after the last step, which also catches a refused command that moved the state
  // although its reply was right.
  smtpState final;
};

constexpr const char* k503 = "503 5.5.1 Bad sequence of commands\r\n";

TEST(Protocol, CommandSequencesGiveExactRepliesAndStates) {
  const Script scripts[] = {
      {"full transaction with EHLO and STARTTLS offered",
       false,
       true,
       false,
       {{"EHLO client", "250-mx.example greets client\r\n250-STARTTLS\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<s@x.example>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<user@example.org>", "250 2.1.5 OK\r\n"},
        {"DATA", "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n", Effect::ReadData}},
       stateRcpt},
      {"lower-case verbs and HELO",
       false,
       false,
       false,
       {{"helo client", "250 mx.example greets client\r\n"},
        {"mail from: <s@x>", "250 2.1.0 OK\r\n"},
        {"rcpt to:<User@Example.org>", "250 2.1.5 OK\r\n"}},
       stateRcpt},
      {"EHLO without TLS settings has no STARTTLS line; STARTTLS refused",
       false,
       false,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"STARTTLS", "502 5.5.1 STARTTLS not available\r\n"}},
       stateGreeted},
      {"implicit TLS: no STARTTLS offered, refused",
       false,
       true,
       true,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"STARTTLS", "502 5.5.1 STARTTLS not available\r\n"}},
       stateGreeted},
      {"sequence errors before greeting",
       false,
       true,
       false,
       {{"MAIL FROM:<a@b>", k503},
        {"RCPT TO:<user@example.org>", k503},
        {"DATA", k503},
        {"EHLO", "501 5.5.4 Syntax: EHLO hostname\r\n"},
        {"HELO", "501 5.5.4 Syntax: EHLO hostname\r\n"},
        {"NOOP anything", "250 2.0.0 OK\r\n"},
        {"VRFY user", "502 5.5.1 Command not recognized\r\n"},
        {"RSET", "250 2.0.0 OK\r\n"}},
       stateNew},
      {"RCPT before MAIL and DATA before RCPT",
       false,
       false,
       false,
       {{"HELO c", "250 mx.example greets c\r\n"},
        {"RCPT TO:<user@example.org>", k503},
        {"MAIL FROM:<>", "250 2.1.0 OK\r\n"},
        {"DATA", k503}},
       stateMail},
      {"refused recipients keep the state; a valid one continues",
       false,
       false,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<s@x>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<>", "501 5.1.3 Bad recipient address syntax\r\n"},
        {"RCPT TO:<nobody@example.org>", "550 5.1.1 User unknown\r\n"},
        {"RCPT TO:<someone@elsewhere.example>", "554 5.7.1 Relay access denied\r\n"},
        {"RCPT TO:<no-at-sign>", "554 5.7.1 Relay access denied\r\n"},
        {"RCPT TO:user@example.org", "501 5.1.3 Bad recipient address syntax\r\n"},
        {"RCPT TO:<alias@example.org>", "250 2.1.5 OK\r\n"},
        {"RCPT TO:<alias@example.org>", "250 2.1.5 OK\r\n"}},
       stateRcpt},
      {"relaying allowed accepts foreign domains but still checks local users",
       true,
       false,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<s@x>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<someone@elsewhere.example>", "250 2.1.5 OK\r\n"},
        {"RCPT TO:<nobody@example.org>", "550 5.1.1 User unknown\r\n"}},
       stateRcpt},
      {"bad MAIL syntax changes nothing",
       false,
       false,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:s@x", "501 5.1.7 Bad mailbox syntax\r\n"},
        {"MAIL TO:<s@x>", "501 5.1.7 Bad mailbox syntax\r\n"}},
       stateGreeted},
      {"RSET and a new EHLO drop the transaction",
       false,
       false,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<s@x>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<user@example.org>", "250 2.1.5 OK\r\n"},
        {"RSET", "250 2.0.0 OK\r\n"},
        {"DATA", k503},
        {"MAIL FROM:<s@x>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<user@example.org>", "250 2.1.5 OK\r\n"},
        {"EHLO again", "250-mx.example greets again\r\n250 SIZE 1024\r\n"},
        {"DATA", k503}},
       stateGreeted},
      {"STARTTLS in a transaction is a sequence error; QUIT ends",
       false,
       true,
       false,
       {{"EHLO c", "250-mx.example greets c\r\n250-STARTTLS\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<s@x>", "250 2.1.0 OK\r\n"},
        {"STARTTLS", k503},
        {"QUIT", "221 2.0.0 Bye\r\n", Effect::Quit}},
       stateMail},
      {"STARTTLS accepted before greeting",
       false,
       true,
       false,
       {{"STARTTLS", "220 2.0.0 Ready to start TLS\r\n", Effect::StartTLS}},
       stateNew},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    config::Config cfg;
    cfg.Hostname = "mx.example";
    // Appears in the EHLO replies as SIZE 1024, just as Hostname appears in the greeting.
    cfg.MaxMessageBytes = 1024;
    cfg.RelayAllowed = s.relay;
    // Declared before the Protocol, as cfg is, so both are still alive when it is destroyed.
    FakePolicy policy;
    Protocol p(cfg, policy, s.tlsOffered, s.tlsActive);
    for (const Step& st : s.steps) {
      SCOPED_TRACE(st.line);
      // New for every step, so a reply cannot be mixed up with text left from the step before.
      std::string out;
      const Effect eff = p.Dispatch(splitCommand(st.line), out);
      EXPECT_EQ(out, st.replies);
      EXPECT_EQ(eff, st.effect);
    }
    EXPECT_EQ(p.state(), s.final);
  }
}

// The test framework builds a new fixture for each test, so a test may change cfg, as the path
// length test does, without affecting the others. The change has to come before that test creates
// its Protocol.
class ProtocolFixture : public ::testing::Test {
 protected:
  ProtocolFixture() {
    cfg.Hostname = "mx.example";
    // RelayAllowed keeps its default here, and the relay denied case further down depends on that
    // default being off.
    cfg.MaxMessageBytes = 1024;
  }
  // Drops the Effect, so tests that need it call Dispatch themselves. An empty line does not go
  // through here either, as Protocol has a separate EmptyLine for it.
  std::string run(Protocol& p, std::string_view line) {
    std::string out;
    p.Dispatch(splitCommand(line), out);
    return out;
  }
  config::Config cfg;
  FakePolicy policy;
};

TEST_F(ProtocolFixture, TransactionKeepsPathsAsWrittenAndResetsAfterData) {
  Protocol p(cfg, policy, false, false);
  run(p, "EHLO c");
  run(p, "MAIL FROM:<Sender@X.example> SIZE=100");
  run(p, "RCPT TO:<User@Example.org>");
  run(p, "RCPT TO:<alias@example.org>");
  EXPECT_EQ(p.mailFrom(), "Sender@X.example");
  EXPECT_EQ(p.rcptTo(), (std::vector<std::string>{"User@Example.org", "alias@example.org"}));
  std::string out;
  EXPECT_EQ(p.handleData(out), Effect::ReadData);
  out.clear();
  // Completes what ReadData began: the reply carries the queue ID, and the state returns to
  // greeted with sender and recipients cleared, so the next MAIL needs no new EHLO.
  p.DataQueued("123-abc", out);
  EXPECT_EQ(out, "250 2.0.0 Queued as 123-abc\r\n");
  EXPECT_EQ(p.state(), stateGreeted);
  EXPECT_TRUE(p.mailFrom().empty());
  EXPECT_TRUE(p.rcptTo().empty());

  // A new MAIL drops earlier recipients.
  run(p, "MAIL FROM:<a@b>");
  run(p, "RCPT TO:<user@example.org>");
  run(p, "MAIL FROM:<c@d>");
  EXPECT_TRUE(p.rcptTo().empty());
  EXPECT_EQ(p.state(), stateMail);
  // The second MAIL left no recipient behind, so DATA is out of sequence again.
  EXPECT_EQ(run(p, "DATA"), k503);

  run(p, "RCPT TO:<user@example.org>");
  out.clear();
  // Ends the transaction as DataQueued does, but with a 4xx reply, which tells the client that it
  // may try again later.
  p.DataRefused(out);
  EXPECT_EQ(out, "451 4.3.0 Unable to accept message\r\n");
  EXPECT_EQ(p.state(), stateGreeted);
}

TEST_F(ProtocolFixture, StartedTLSForgetsTheGreetingAndStopsOfferingIt) {
  Protocol p(cfg, policy, true, false);
  run(p, "EHLO c");
  std::string out;
  EXPECT_EQ(p.handleStartTLS(out), Effect::StartTLS);
  // handleStartTLS only asks for the handshake; this call reports that it is done. What the client
  // said in plain text is then forgotten, so MAIL gets a 503 until a new EHLO arrives.
  p.TLSStarted();
  EXPECT_EQ(p.state(), stateNew);
  EXPECT_TRUE(p.helo().empty());
  EXPECT_TRUE(p.tlsActive());
  EXPECT_EQ(run(p, "MAIL FROM:<a@b>"), k503);
  EXPECT_EQ(run(p, "EHLO c"), "250-mx.example greets c\r\n250 SIZE 1024\r\n");
  // TLS was offered at construction, but it is active now, so the command is refused and the EHLO
  // reply above no longer lists it.
  EXPECT_EQ(run(p, "STARTTLS"), "502 5.5.1 STARTTLS not available\r\n");
  // RSET without a greeting on record goes back to the start.
  Protocol fresh(cfg, policy, true, false);
  run(fresh, "STARTTLS");
  fresh.TLSStarted();
  // After a greeting RSET leads back to the greeted state. Here none was given, and going there
  // would let MAIL through without an EHLO.
  EXPECT_EQ(run(fresh, "RSET"), "250 2.0.0 OK\r\n");
  EXPECT_EQ(fresh.state(), stateNew);
}

TEST_F(ProtocolFixture, RecipientListIsBounded) {
  Protocol p(cfg, policy, false, false);
  run(p, "EHLO c");
  run(p, "MAIL FROM:<a@b>");
  // The same address is sent every time and each copy takes a place, so the limit is on list
  // entries, not on distinct recipients.
  for (std::size_t i = 0; i < kMaxRecipients; ++i) {
    ASSERT_EQ(run(p, "RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
  }
  // The one recipient too many gets a temporary error and is not added. The list and the state
  // stay as they were, so the message can still go to those already accepted.
  EXPECT_EQ(run(p, "RCPT TO:<user@example.org>"), "452 4.5.3 Too many recipients\r\n");
  EXPECT_EQ(p.rcptTo().size(), kMaxRecipients);
  EXPECT_EQ(p.state(), stateRcpt);
}

// SRS on fwd.example.org, judged on a fixed day.
class SRSPolicy : public FakePolicy {
 public:
  // A fixed day number instead of the clock, so the age of every address is the same on each run.
  static constexpr int64_t kDay = 20000;
  static inline const srs::Options kOpts{"fwd.example.org", "secret"};
  // Replaces the behaviour that FakePolicy inherits from the base class, so only the tests using
  // this policy reverse SRS addresses.
  srs::Reversed ReverseSRS(std::string_view addr) const override {
    return srs::Reverse(addr, kOpts, kDay);
  }
};

// A bounce to a valid SRS0 address goes to the original sender (its local
// part as the address carries it), one to a valid SRS1 address to the
// first forwarder, whatever relaying allows (a mailbox here must exist); a forged or expired one is
// refused; any other address follows the usual rules.
TEST(Protocol, SRSRecipientsAreReversedOrRefused) {
  // Signs with the same options that the policy checks against, so the result is valid unless it
  // is altered or too old. The day argument sets the age: kDay - 3 is still accepted, kDay - 22 is
  // expired.
  const auto made = [](const char* sender, int64_t day) {
    return srs::Forward(sender, SRSPolicy::kOpts, day);
  };
  std::string forged = made("alice@origin.test", SRSPolicy::kDay);
  // Swaps five letters for five others and leaves the hash and timestamp alone, so only the hash
  // check can tell that the address was changed.
  forged.replace(forged.find("alice@"), 5, "mallo");
  struct Case {
    // An empty recorded value stands for a refusal. Where the address is accepted, the original is
    // recorded instead of the SRS form: the local part keeps its case, while Origin.test comes
    // back as origin.test.
    std::string rcpt, reply, recorded;
  };
  const Case cases[] = {
      {made("Alice@Origin.test", SRSPolicy::kDay), "250 2.1.5 OK\r\n", "Alice@origin.test"},
      // SRS1: back to the first forwarder's SRS0, which is its to check.
      {made("SRS0=HHHHHHHH=RA=origin.test=alice@first.test", SRSPolicy::kDay), "250 2.1.5 OK\r\n",
       "SRS0=HHHHHHHH=RA=origin.test=alice@first.test"},
      {made("user@example.org", SRSPolicy::kDay - 3), "250 2.1.5 OK\r\n", "user@example.org"},
      {made("gone@example.org", SRSPolicy::kDay), "550 5.1.1 User unknown\r\n", ""},
      {forged, "550 5.1.1 Invalid SRS address\r\n", ""},
      {"SRS0=AAAAAAAA=RA=origin.test=alice@fwd.example.org", "550 5.1.1 Invalid SRS address\r\n",
       ""},
      {made("alice@origin.test", SRSPolicy::kDay - 22), "550 5.1.1 Expired SRS address\r\n", ""},
      {"alice@fwd.example.org", "554 5.7.1 Relay access denied\r\n", ""},
  };
  config::Config cfg;
  cfg.Hostname = "mx.example";
  cfg.MaxMessageBytes = 1024;
  SRSPolicy policy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rcpt);
    Protocol p(cfg, policy, false, false);
    std::string out;
    p.Dispatch(splitCommand("EHLO c"), out);
    p.Dispatch(splitCommand("MAIL FROM:<>"), out);
    // Drops the replies to EHLO and MAIL so that only the answer to RCPT is compared.
    out.clear();
    p.Dispatch(splitCommand("RCPT TO:<" + c.rcpt + ">"), out);
    EXPECT_EQ(out, c.reply);
    if (c.recorded.empty()) {
      EXPECT_TRUE(p.rcptTo().empty());
    } else {
      EXPECT_EQ(p.rcptTo(), (std::vector<std::string>{c.recorded}));
    }
  }
}

TEST_F(ProtocolFixture, CommandsWithoutMailEndTheSessionAfterTheirLimit) {
  // A repeated greeting and an empty line count like NOOP; the first
  // greeting does not, and MAIL starts the count again.
  const char* idle[] = {"NOOP", "RSET", "EHLO again", "noop x", "HELO c", ""};
  // An empty line takes its own entry point, while everything else is split and dispatched. Both
  // return an Effect, so the loops can treat them alike.
  const auto send = [](Protocol& p, std::string_view line, std::string& out) {
    return line.empty() ? p.EmptyLine(out) : p.Dispatch(splitCommand(line), out);
  };
  Protocol p(cfg, policy, false, false);
  run(p, "EHLO c");
  // Uses up the whole allowance without a close. If the first EHLO counted, the last round would
  // already end the session.
  for (std::size_t i = 0; i < kMaxCommandsWithoutMail; ++i) {
    std::string out;
    ASSERT_EQ(send(p, idle[i % 6], out), Effect::None) << i;
  }
  // Sent with the allowance exhausted and still accepted, because MAIL is checked as a new start.
  // The second loop then gets the full allowance again.
  EXPECT_EQ(run(p, "MAIL FROM:<a@b>"), "250 2.1.0 OK\r\n");
  for (std::size_t i = 0; i < kMaxCommandsWithoutMail; ++i) {
    std::string out;
    ASSERT_EQ(send(p, idle[i % 6], out), Effect::None) << i;
  }
  std::string out;
  EXPECT_EQ(p.EmptyLine(out), Effect::Close);
  EXPECT_EQ(out, "421 4.7.0 Too many commands without mail\r\n");
  // A refused MAIL starts no transaction.
  Protocol q(cfg, policy, false, false);
  for (std::size_t i = 0; i < kMaxCommandsWithoutMail; ++i) {
    // Stops at the soft limit so that the error count does not end the session first; the closing
    // reply below must be the one about mail.
    if (i < kSoftErrorLimit) run(q, "MAIL FROM:<a@b>");  // 503 before a greeting
    run(q, "RSET");
  }
  out.clear();
  EXPECT_EQ(q.Dispatch(splitCommand("RSET"), out), Effect::Close);
  EXPECT_EQ(out, "421 4.7.0 Too many commands without mail\r\n");
}

// Every refused command counts, whatever refused it: past the soft limit
// each refusal waits, and once the hard limit is reached the next command
// ends the session. Replies that succeed never wait, and an accepted
// message starts the count again.
TEST_F(ProtocolFixture, RefusedCommandsArePacedThenEndTheSession) {
  struct Case {
    const char* name;
    std::string line;
    const char* reply;
  };
  const Case cases[] = {
      {"unknown verb", "XYZZY", "502 5.5.1 Command not recognized\r\n"},
      {"AUTH where it is not offered", "AUTH PLAIN dGVzdA==", "502 5.5.1 Command not recognized\r\n"},
      {"VRFY", "VRFY bob", "502 5.5.1 Command not recognized\r\n"},
      {"unknown recipient", "RCPT TO:<nobody@example.org>", "550 5.1.1 User unknown\r\n"},
      {"relay denied", "RCPT TO:<a@elsewhere.example>", "554 5.7.1 Relay access denied\r\n"},
      {"bad sequence", "DATA", "503 5.5.1 Bad sequence of commands\r\n"},
      {"overlong path", "RCPT TO:<" + std::string(300, 'a') + ">", "501 5.5.2 Path too long\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol p(cfg, policy, false, false);
    run(p, "EHLO c");
    run(p, "MAIL FROM:<s@x>");
    // Even the refusal that reaches the hard limit still gets its normal reply; the session ends
    // only at the command after it.
    for (std::size_t i = 1; i <= kHardErrorLimit; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(run(p, c.line), c.reply);
      EXPECT_EQ(p.ErrorPause(), i > kSoftErrorLimit);
      // Sent right after the first refusal that has to wait. The success clears the pause but not
      // the count, as the session still ends after exactly kHardErrorLimit refusals.
      if (i == kSoftErrorLimit + 1) {
        EXPECT_EQ(run(p, "NOOP"), "250 2.0.0 OK\r\n");
        EXPECT_FALSE(p.ErrorPause()) << "a reply that succeeds never waits";
      }
    }
    std::string out;
    // Any command would do: even QUIT gets the 421 and Close here instead of its usual 221 and
    // Quit.
    EXPECT_EQ(p.Dispatch(splitCommand("QUIT"), out), Effect::Close);
    EXPECT_EQ(out, "421 4.7.0 Too many errors\r\n");
  }

  Protocol p(cfg, policy, false, false);
  run(p, "EHLO c");
  for (int round = 0; round < 3; ++round) {
    run(p, "MAIL FROM:<s@x>");
    // One refusal short of the limit, so the valid recipient and DATA still pass. Over three
    // rounds the refusals add up to more than the limit, and the session survives only because
    // DataQueued clears the count.
    for (std::size_t i = 0; i < kHardErrorLimit - 1; ++i) run(p, "RCPT TO:<nobody@example.org>");
    ASSERT_EQ(run(p, "RCPT TO:<user@example.org>"), "250 2.1.5 OK\r\n");
    std::string out;
    ASSERT_EQ(p.Dispatch(splitCommand("DATA"), out), Effect::ReadData);
    out.clear();
    p.DataQueued("id", out);
  }
  EXPECT_EQ(run(p, "NOOP"), "250 2.0.0 OK\r\n");
}

// RFC 5321's 256 octets, angle brackets included, for either path; what
// fits is kept as written.
TEST_F(ProtocolFixture, PathsLongerThan256OctetsAreRefused) {
  // The long test address is in a foreign domain; without relaying its RCPT would be refused for
  // that reason instead of being judged by length.
  cfg.RelayAllowed = true;
  // The domain part with its at sign has 12 characters, so 242 letters bring the path to 254, or
  // 256 with the brackets. One more letter in front makes 257 and is refused.
  const std::string fits = std::string(254 - 12, 'a') + "@elsewhere.x";
  // Trimmed, this would be a known mailbox of 16 characters. The refusal shows that the length is
  // taken with the spaces included.
  const std::string spaced = "user@example.org" + std::string(4000, ' ');
  struct Case {
    std::string line;
    const char* reply;
  };
  const Case cases[] = {
      {"MAIL FROM:<" + fits + ">", "250 2.1.0 OK\r\n"},
      {"MAIL FROM:<a" + fits + ">", "501 5.5.2 Path too long\r\n"},
      {"RCPT TO:<" + fits + ">", "250 2.1.5 OK\r\n"},
      {"RCPT TO:<a" + fits + ">", "501 5.5.2 Path too long\r\n"},
      {"RCPT TO:<" + spaced + ">", "501 5.5.2 Path too long\r\n"},
  };
  // One session for all rows: the overlong MAIL comes after a valid one and must leave that
  // transaction open, or the RCPT that follows would get a 503.
  Protocol p(cfg, policy, false, false);
  run(p, "EHLO c");
  for (const Case& c : cases) {
    // Keeps the failure trace short, as one of the lines is over 4000 characters long.
    SCOPED_TRACE(c.line.substr(0, 20));
    EXPECT_EQ(run(p, c.line), c.reply);
  }
  EXPECT_EQ(p.mailFrom(), fits);
  EXPECT_EQ(p.rcptTo(), std::vector<std::string>{fits});
}

TEST(KnownVerb, OnlySMTPVerbsAreLoggedWithTheirLines) {
  // Being known is separate from being supported: AUTH and VRFY are listed here although Dispatch
  // answers them with 502.
  for (const char* verb : {"EHLO", "MAIL", "RCPT", "AUTH", "STARTTLS", "QUIT", "VRFY"}) {
    EXPECT_TRUE(KnownVerb(verb)) << verb;
  }
  // The lower-case ehlo fails because the comparison is exact, so the verb has to be upper-cased
  // first, as splitCommand does.
  for (const char* line : {"U3VWM3ITU2VJCMV0IQ==", "XYZZY", "", "ehlo"}) {
    EXPECT_FALSE(KnownVerb(line)) << line;
  }
}

}  // namespace
}  // namespace postern::smtpserver
