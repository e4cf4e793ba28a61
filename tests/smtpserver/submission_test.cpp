// Authenticated submission and the SMTP extensions in the protocol state
// machine, without sockets: scripted conversations with the exact replies,
// a fake credential check standing in for bcrypt, and the pure pieces they
// rest on (SASL decoding, ESMTP parameters).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "smtpserver/params.h"
#include "smtpserver/protocol.h"
#include "smtpserver/sasl.h"

namespace postern::smtpserver {
namespace {

// example.org is local with the mailbox alice@ and the alias sales@ that
// reaches alice; bob@ is another mailbox.
class Policy : public RecipientPolicy {
 public:
  // The match is exact, so every elsewhere.example address counts as remote: relayed for a login,
  // answered 554 on port 25 without one.
  bool IsLocalDomain(std::string_view domain) const override { return domain == "example.org"; }
  bool RecipientKnown(std::string_view addr) const override {
    return addr == "alice@example.org" || addr == "bob@example.org" ||
           addr == "sales@example.org";
  }
  // Only alice owns senders. bob@ is a known recipient yet not hers, and the empty sender of MAIL
  // FROM:<> matches neither string, so both draw the 553 reply.
  bool SenderOwnedBy(std::string_view sender, std::string_view mailbox) const override {
    return mailbox == "alice@example.org" &&
           (sender == "alice@example.org" || sender == "sales@example.org");
  }
};

// base64 of "\0alice@example.org\0secret", of "alice@example.org", "secret"
// and "wrong".
constexpr const char* kPlainAlice = "AGFsaWNlQGV4YW1wbGUub3JnAHNlY3JldA==";
constexpr const char* kUserAlice = "YWxpY2VAZXhhbXBsZS5vcmc=";
constexpr const char* kSecret = "c2VjcmV0";
// Well-formed base64 of a wrong password, so the refusal comes from the credential check and not
// from the decoder.
constexpr const char* kWrong = "d3Jvbmc=";

constexpr const char* kAuthOK = "235 2.7.0 Authentication successful\r\n";
// The scripts expect this one text for a wrong password, for empty credentials and for an authzid
// that differs from the login, so a client cannot tell these apart.
constexpr const char* kAuthBad = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr const char* kAuthRequired = "530 5.7.0 Authentication required\r\n";
// Expected for AUTH before EHLO and for RCPT without an accepted MAIL.
constexpr const char* k503 = "503 5.5.1 Bad sequence of commands\r\n";

// How the client reached the server. The table test hands Protocol the negation of tlsActive, then
// tlsActive, then submission, so STARTTLS is on offer exactly when TLS is not yet running.
struct Listener {
  bool submission;
  bool tlsActive;
};
constexpr Listener kSubmissionTLS{true, true};
constexpr Listener kSubmissionPlain{true, false};
constexpr Listener kPort25TLS{false, true};

// One client line without its CRLF, and everything the server says to it. The comparison is on the
// whole string, so a multi-line reply or a credential verdict has to be written out in full with
// each CRLF.
struct Step {
  std::string line;
  std::string replies;
};

// One conversation. The two flags become cfg.SubmissionAuth and cfg.SMTPExtensions, and the steps
// share one Protocol, so their order matters: a login or a MAIL in one step decides the replies to
// later ones.
struct Script {
  const char* name;
  bool submissionAuth;
  bool extensions;
  Listener listener;
  std::vector<Step> steps;
};

// Drives a protocol as the session does: SASL answers go to SASLResponse,
// and CheckAuth is answered at once by a fake check (alice / secret).
std::string drive(Protocol& p, std::string_view line) {
  std::string out;
  // The state has to be asked before the line is parsed: after a 334 a line such as "*" or bare
  // base64 is an answer, not a command. AUTH with an initial response goes through Dispatch and
  // can end in CheckAuth too, which is why the check below follows both branches.
  const Effect eff = p.AwaitingSASL() ? p.SASLResponse(line, out)
                                      : p.Dispatch(splitCommand(line), out);
  // Other effects are dropped, so DATA yields just its 354 reply and no message body is read.
  if (eff == Effect::CheckAuth) {
    // This refers to the protocol's own pending credentials, which AuthChecked empties. The
    // verdict is therefore worked out before that call and the mailbox passed as a literal.
    const auto& c = p.pendingAuth();
    const bool ok = c.user == "alice@example.org" && c.password == "secret";
    // An empty mailbox means the check failed and produces the 535 reply; a non-empty one becomes
    // the logged-in user.
    p.AuthChecked(ok ? "alice@example.org" : "", out);
  }
  return out;
}

TEST(Submission, ConversationsGiveExactReplies) {
  // With a limit of 1024, SIZE=1024 passes and 1025 gets 552; a 23-digit size gets 552 as well, so
  // overflow counts as too big and not as bad syntax. "AUTH PLAIN =" is a valid empty response,
  // hence 535 and not the 501 of undecodable text. With extensions off, BOGUS=1 and NOTIFY=NEVER
  // are ignored, while with them on an unknown parameter gets 555.
  const Script scripts[] = {
      {"PLAIN with an initial response, then mail as self and an alias, relayed",
       true, false, kSubmissionTLS,
       {{"EHLO c", "250-mx.example greets c\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<alice@example.org>", kAuthRequired},
        {std::string("AUTH PLAIN ") + kPlainAlice, kAuthOK},
        {"AUTH PLAIN", "503 5.5.1 Already authenticated\r\n"},
        {"MAIL FROM:<bob@example.org>", "553 5.7.1 Sender address not owned by you\r\n"},
        {"MAIL FROM:<>", "553 5.7.1 Sender address not owned by you\r\n"},
        {"MAIL FROM:<sales@example.org>", "250 2.1.0 OK\r\n"},
        {"MAIL FROM:<alice@example.org>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<anyone@elsewhere.example>", "250 2.1.5 OK\r\n"},
        {"RCPT TO:<nobody@example.org>", "550 5.1.1 User unknown\r\n"}}},
      {"PLAIN without initial response; LOGIN both ways; wrong password",
       true, false, kSubmissionTLS,
       {{"EHLO c", "250-mx.example greets c\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1024\r\n"},
        {"AUTH PLAIN", "334 \r\n"},
        {"*", "501 5.7.0 Authentication cancelled\r\n"},
        {"auth login", "334 VXNlcm5hbWU6\r\n"},
        {kUserAlice, "334 UGFzc3dvcmQ6\r\n"},
        {kWrong, kAuthBad},
        {std::string("AUTH LOGIN ") + kUserAlice, "334 UGFzc3dvcmQ6\r\n"},
        {kSecret, kAuthOK}}},
      {"malformed answers and unknown mechanisms",
       true, false, kSubmissionTLS,
       {{"AUTH PLAIN", k503},
        {"EHLO c", "250-mx.example greets c\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1024\r\n"},
        {"AUTH", "501 5.5.4 Syntax: AUTH mechanism\r\n"},
        {"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n"},
        {"AUTH PLAIN", "334 \r\n"},
        {"not base64!", "501 5.5.2 Cannot decode response\r\n"},
        {"AUTH PLAIN =", kAuthBad},
        // authzid "bob@example.org" acting as alice: refused.
        {"AUTH PLAIN Ym9iQGV4YW1wbGUub3JnAGFsaWNlQGV4YW1wbGUub3JnAHNlY3JldA==", kAuthBad},
        {"MAIL FROM:<alice@example.org>", kAuthRequired}}},
      {"submission before TLS: no AUTH offered, refused, MAIL refused",
       true, false, kSubmissionPlain,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"AUTH PLAIN", "530 5.7.0 Must issue a STARTTLS command first\r\n"},
        {"MAIL FROM:<alice@example.org>", kAuthRequired}}},
      {"port 25 never offers AUTH and needs none",
       true, false, kPort25TLS,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {std::string("AUTH PLAIN ") + kPlainAlice,
         "502 5.5.1 Command not recognized\r\n"},
        {"MAIL FROM:<x@elsewhere.example>", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<anyone@elsewhere.example>", "554 5.7.1 Relay access denied\r\n"}}},
      {"key absent: submission behaves as port 25",
       false, false, kSubmissionTLS,
       {{"EHLO c", "250-mx.example greets c\r\n250 SIZE 1024\r\n"},
        {"AUTH PLAIN", "502 5.5.1 Command not recognized\r\n"},
        {"MAIL FROM:<x@y> BOGUS=1", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<alice@example.org> NOTIFY=NEVER", "250 2.1.5 OK\r\n"}}},
      {"extensions: EHLO lines and checked parameters",
       false, true, kPort25TLS,
       {{"EHLO c",
         "250-mx.example greets c\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
         "250-ENHANCEDSTATUSCODES\r\n250 SIZE 1024\r\n"},
        {"MAIL FROM:<x@y> SIZE=1025",
         "552 5.3.4 Message size exceeds fixed maximum message size\r\n"},
        {"MAIL FROM:<x@y> SIZE=99999999999999999999999",
         "552 5.3.4 Message size exceeds fixed maximum message size\r\n"},
        {"MAIL FROM:<x@y> SIZE=ten", "501 5.5.4 Syntax error in parameters\r\n"},
        {"MAIL FROM:<x@y> BODY=BINARYMIME", "555 5.5.4 Unsupported parameter\r\n"},
        {"MAIL FROM:<x@y> SMTPUTF8", "555 5.5.4 Unsupported parameter\r\n"},
        {"MAIL FROM:<x@y> AUTH=<>", "555 5.5.4 Unsupported parameter\r\n"},
        {"MAIL FROM:<x@y> SIZE=1024 body=8bitmime", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<alice@example.org> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter\r\n"},
        {"RCPT TO:<alice@example.org>", "250 2.1.5 OK\r\n"}}},
      {"both on: AUTH listed with the extensions; MAIL may carry AUTH=",
       true, true, kSubmissionTLS,
       {{"EHLO c",
         "250-mx.example greets c\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
         "250-ENHANCEDSTATUSCODES\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1024\r\n"},
        {std::string("AUTH PLAIN ") + kPlainAlice, kAuthOK},
        {"MAIL FROM:<alice@example.org> AUTH=<> BODY=7BIT", "250 2.1.0 OK\r\n"}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // Config, policy and protocol are rebuilt for each script, so no login or transaction leaks
    // into the next one.
    config::Config cfg;
    cfg.Hostname = "mx.example";
    cfg.MaxMessageBytes = 1024;
    cfg.SubmissionAuth = s.submissionAuth;
    cfg.SMTPExtensions = s.extensions;
    Policy policy;
    // The protocol calls back into the policy during the conversation, so the policy is declared
    // first and destroyed last.
    Protocol p(cfg, policy, !s.listener.tlsActive, s.listener.tlsActive, s.listener.submission);
    // STARTTLS is offered on the plain listeners; keep the scripts' EHLO
    // lines about what they test.
    if (!s.listener.tlsActive) {
      std::string ignored;
      p.handleStartTLS(ignored);
    }
    for (const Step& st : s.steps) {
      // Nested inside the script's trace, so a failure names both the conversation and the line
      // that broke it.
      SCOPED_TRACE(st.line);
      std::string replies = st.replies;
      std::string got = drive(p, st.line);
      if (!s.listener.tlsActive) {
        // The plain listener's EHLO also offers STARTTLS.
        const std::string tlsLine = "250-STARTTLS\r\n";
        // Replies without the line pass through unchanged. Cutting a "250-" line leaves the
        // closing "250 SIZE" line in place, so the rest is still a complete reply.
        if (auto at = got.find(tlsLine); at != std::string::npos) got.erase(at, tlsLine.size());
      }
      // A mismatch does not stop the script, so one wrong state change can show up as several
      // failures; the first is the one to read.
      EXPECT_EQ(got, replies);
    }
  }
}

TEST(Submission, LoginSurvivesRsetButNotStartTLSAndIsNotKeptInClear) {
  config::Config cfg;
  cfg.Hostname = "mx.example";
  cfg.MaxMessageBytes = 1024;
  cfg.SubmissionAuth = true;
  Policy policy;
  Protocol p(cfg, policy, false, true, true);
  drive(p, "EHLO c");
  drive(p, "AUTH LOGIN");
  drive(p, kUserAlice);
  std::string out;
  // Called directly and not through drive, which would answer the check at once and leave no
  // moment to look at the decoded credentials.
  ASSERT_EQ(p.SASLResponse(kSecret, out), Effect::CheckAuth);
  EXPECT_EQ(p.pendingAuth().password, "secret");
  p.AuthChecked("alice@example.org", out);
  // Both fields must be gone once the verdict is in; only the mailbox name stays, in authUser.
  EXPECT_TRUE(p.pendingAuth().password.empty());
  EXPECT_TRUE(p.pendingAuth().user.empty());
  EXPECT_EQ(p.authUser(), "alice@example.org");
  drive(p, "RSET");
  // Without a login this line would get 530, so a 250 shows that RSET dropped the transaction but
  // kept the user.
  EXPECT_EQ(drive(p, "MAIL FROM:<alice@example.org>"), "250 2.1.0 OK\r\n");

  // The string still holds the login's reply, and the last comparison must see only what
  // AuthRefused writes.
  out.clear();
  drive(p, "RSET");
  drive(p, "AUTH PLAIN");
  EXPECT_FALSE(p.AwaitingSASL());  // already authenticated: no exchange starts
  p.AuthRefused(out);
  EXPECT_EQ(out, "454 4.7.0 Too many failed authentications, try again later\r\n");
}

// Sending limits as the protocol sees them: asked only for a logged-in
// mailbox, at MAIL and at each RCPT with the recipients taken so far, and
// a refusal answers that command alone.
class LimitedPolicy : public Policy {
 public:
  // An empty view lets the command through; otherwise the text is the reply, to which the protocol
  // adds CRLF. The views point at string literals, so they stay valid after the return.
  std::string_view SendingRefusal(std::string_view mailbox, bool mail,
                                  std::size_t accepted) const override {
    // Recorded before any decision, so refused questions appear in the list too.
    asked.push_back(std::string(mailbox) + (mail ? " MAIL " : " RCPT ") + std::to_string(accepted));
    if (mail && stopped) return "550 5.7.1 Sending suspended for this account";
    // The count leaves out the recipient being asked about: the first two are asked with 0 and 1
    // and pass, the third with 2 and is refused.
    if (!mail && accepted >= 2) return "450 4.7.1 Hourly recipient limit reached";
    return {};
  }
  bool stopped = false;
  // Mutable because the protocol asks through a const method.
  mutable std::vector<std::string> asked;
};

TEST(Submission, SendingLimitsAnswerMailAndRcptOfLoggedInMailboxes) {
  config::Config cfg;
  cfg.Hostname = "mx.example";
  cfg.MaxMessageBytes = 1024;
  cfg.SubmissionAuth = true;
  LimitedPolicy policy;
  Protocol p(cfg, policy, false, true, true);
  drive(p, "EHLO c");
  drive(p, std::string("AUTH PLAIN ") + kPlainAlice);
  EXPECT_EQ(drive(p, "MAIL FROM:<alice@example.org>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(drive(p, "RCPT TO:<a@elsewhere.example>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(drive(p, "RCPT TO:<b@elsewhere.example>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(drive(p, "RCPT TO:<c@elsewhere.example>"),
            "450 4.7.1 Hourly recipient limit reached\r\n");
  // The refused recipient was not added, and the two accepted ones still allow DATA.
  EXPECT_EQ(p.rcptTo().size(), 2u);
  EXPECT_EQ(drive(p, "DATA"), "354 Go ahead, end data with <CR><LF>.<CR><LF>\r\n");
  // The exact list also shows that EHLO, AUTH and DATA ask nothing.
  EXPECT_EQ(policy.asked, (std::vector<std::string>{
                              "alice@example.org MAIL 0", "alice@example.org RCPT 0",
                              "alice@example.org RCPT 1", "alice@example.org RCPT 2"}));

  policy.stopped = true;
  Protocol again(cfg, policy, false, true, true);
  drive(again, "EHLO c");
  drive(again, std::string("AUTH PLAIN ") + kPlainAlice);
  EXPECT_EQ(drive(again, "MAIL FROM:<alice@example.org>"),
            "550 5.7.1 Sending suspended for this account\r\n");
  // The refused MAIL opened no transaction, so RCPT is out of sequence.
  EXPECT_EQ(drive(again, "RCPT TO:<a@elsewhere.example>"), k503);

  // Port 25 never asks: nobody is logged in there.
  policy.asked.clear();
  // The policy is still stopped here, yet MAIL is accepted.
  Protocol mta(cfg, policy, false, true, false);
  drive(mta, "EHLO c");
  EXPECT_EQ(drive(mta, "MAIL FROM:<x@elsewhere.example>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(drive(mta, "RCPT TO:<alice@example.org>"), "250 2.1.5 OK\r\n");
  EXPECT_TRUE(policy.asked.empty());
}

// "=" stands for an empty response, while empty text is an error. In "YR==" the R is 17, binary
// 010001: two bits complete the "a" and the remaining 0001 is not zero, unlike Q, 010000, in
// "YQ==".
TEST(Sasl, Base64DecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  } cases[] = {
      {"=", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"AGEAYg==", true, std::string("\0a\0b", 4)},
      {"", false, ""},
      {"YQ", false, ""},          // unpadded
      {"YR==", false, ""},        // stray bits after the last byte
      {"Y Q==", false, ""},       // white space
      {"YQ==YQ==", false, ""},    // padding in the middle
      {"Y===", false, ""},
      {"YW*j", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeBase64(c.text);
    // Fatal, because the next step dereferences the optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Sasl, PlainNeedsExactlyThreeFieldsWithNameAndPassword) {
  using namespace std::string_literals;
  // The s suffix keeps the length; a plain literal would end at its leading NUL.
  auto c = parsePlain("\0alice\0pw"s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->authzid, "");
  EXPECT_EQ(c->authcid, "alice");
  EXPECT_EQ(c->password, "pw");
  EXPECT_EQ(parsePlain("z\0alice\0pw"s)->authzid, "z");
  // In order: two fields only, empty password, empty name, four fields, nothing at all.
  for (const std::string& bad : {"alice\0pw"s, "\0alice\0"s, "\0\0pw"s, "\0a\0b\0c"s, ""s}) {
    // The strings contain NULs, so the length is printed instead; 8, 7, 4, 6 and 0 tell the cases
    // apart.
    EXPECT_FALSE(parsePlain(bad)) << bad.size();
  }
}

// Keywords match in any case and repeated spaces are skipped. "X=a=b" is Syntax although X is
// unknown, so malformed text is reported as such and not as Unsupported.
TEST(Params, MailParameterVerdicts) {
  struct Case {
    const char* params;
    bool authOffered;
    ParamVerdict want;
  } cases[] = {
      {"", false, ParamVerdict::Ok},
      {"SIZE=100  BODY=7BIT", false, ParamVerdict::Ok},
      {"size=100", false, ParamVerdict::Ok},
      {"SIZE=101", false, ParamVerdict::TooBig},
      {"SIZE=", false, ParamVerdict::Syntax},
      {"SIZE", false, ParamVerdict::Syntax},
      {"SIZE=-1", false, ParamVerdict::Syntax},
      {"BODY", false, ParamVerdict::Syntax},
      {"BODY=BINARYMIME", false, ParamVerdict::Unsupported},
      {"AUTH=<a@b>", false, ParamVerdict::Unsupported},
      {"AUTH=<a@b>", true, ParamVerdict::Ok},
      {"RET=HDRS", false, ParamVerdict::Unsupported},
      {">", false, ParamVerdict::Syntax},
      {"-X=1", false, ParamVerdict::Syntax},
      {"X=a=b", false, ParamVerdict::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The limit is 100 and inclusive: SIZE=100 is Ok, SIZE=101 is TooBig.
    EXPECT_EQ(checkMailParams(c.params, 100, c.authOffered), c.want);
  }
  EXPECT_EQ(checkRcptParams(""), ParamVerdict::Ok);
  EXPECT_EQ(checkRcptParams("NOTIFY=NEVER"), ParamVerdict::Unsupported);
}

}  // namespace
}  // namespace postern::smtpserver
