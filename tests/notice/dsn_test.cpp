// Delivery status notifications: the recipients a bounce reports, each
// with the status its delivery gave, the attached header block, and the report's
// shape, including texts from a hostile peer that must not add lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notice/dsn.h"

namespace postern::notice {
namespace {

TEST(Recipients, EveryActionNotDoneOrEveryEnvelopeRecipientWithoutAPlan) {
  message::Meta meta;
  meta.Envelope.RcptTo = std::vector<std::string>{"list@local.test", "b@remote.test"};
  meta.LastResponse = "[remote.test] RCPT failed: 550 5.1.1 nobody";
  // Without a plan (bounced by an earlier version): the envelope, the last
  // response for each; the stored text is not read for a status.
  auto legacy = FailedRecipients(meta);
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[1].Address, "b@remote.test");
  EXPECT_EQ(legacy[1].Status, "5.0.0");
  EXPECT_EQ(legacy[1].Diagnostic, meta.LastResponse);

  message::DeliveryAction done{"local_inbox", "a@local.test", "", true, "", ""};
  message::DeliveryAction failed{"relay_smtp", "", "b@remote.test", false, "5.1.1",
                                 "550 5.1.1 nobody"};
  message::DeliveryAction untried{"forward", "", "c@elsewhere.test", false, "", ""};
  message::DeliveryAction mailbox{"local_inbox", "d@local.test", "", false, "4.4.7", ""};
  meta.Delivery = message::DeliveryState{std::vector{done, failed, untried, mailbox}};
  auto planned = FailedRecipients(meta);
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[0].Address, "b@remote.test");
  EXPECT_EQ(planned[0].Status, "5.1.1");
  EXPECT_EQ(planned[0].Diagnostic, "550 5.1.1 nobody");
  EXPECT_EQ(planned[1].Address, "c@elsewhere.test");
  EXPECT_EQ(planned[1].Status, "5.0.0");
  EXPECT_EQ(planned[1].Diagnostic, "");
  EXPECT_EQ(planned[2].Address, "d@local.test");
  EXPECT_EQ(planned[2].Status, "4.4.7");
}

TEST(Headers, TheBlockUpToTheBlankLineCutAtALineEnd) {
  struct Case {
    std::string_view raw;
    size_t max;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"A: 1\r\nB: 2\r\n\r\nbody\r\n", 1000, "A: 1\r\nB: 2\r\n"},
           {"A: 1\r\nB: 2\r\n", 1000, "A: 1\r\nB: 2\r\n"},
           {"A: 1\r\nB: 2", 1000, "A: 1\r\nB: 2\r\n"},
           {"\r\nbody only\r\n", 1000, ""},
           {"A: 1\r\nB: 2\r\nC: 3\r\n\r\nbody\r\n", 14, "A: 1\r\nB: 2\r\n"},
           {"A-very-long-header: x\r\n\r\n", 5, ""},
       }) {
    EXPECT_EQ(HeaderBlock(c.raw, c.max), c.want) << c.raw;
  }
}

Report sampleReport() {
  Report r;
  r.Hostname = "mx.local.test";
  r.NoticeID = "1797304525000000000-0123456789abcdef";
  r.Sender = "alice@local.test";
  r.Arrival.unix_seconds = 1797304000;
  r.Now.unix_seconds = 1797304525;
  r.Reason = "[remote.test] RCPT failed: 550 5.1.1 nobody";
  r.Recipients = {{"b@remote.test", "5.1.1", "550 5.1.1 nobody"},
                  {"c@elsewhere.test", "5.0.0", ""}};
  return r;
}

TEST(Report, IsAMultipartReportWithOneBlockPerRecipientAndTheHeadersOnly) {
  const std::string raw = "From: alice@local.test\r\nSubject: hello\r\n\r\nsecret body\r\n";
  const std::string m = Build(sampleReport(), raw);
  const std::string boundary = "=_1797304525000000000-0123456789abcdef";
  for (const std::string& want : std::vector<std::string>{
           "From: MAILER-DAEMON@mx.local.test\r\n",
           "To: <alice@local.test>\r\n",
           "Message-ID: <1797304525000000000-0123456789abcdef@mx.local.test>\r\n",
           "Auto-Submitted: auto-replied\r\n",
           "Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"" +
               boundary + "\"\r\n",
           "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.local.test\r\n"
           "Arrival-Date: Tue, 15 Dec 2026 03:06:40 +0000\r\n\r\n"
           "Final-Recipient: rfc822; b@remote.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
           "Diagnostic-Code: smtp; 550 5.1.1 nobody\r\n"
           "Last-Attempt-Date: Tue, 15 Dec 2026 03:15:25 +0000\r\n\r\n"
           "Final-Recipient: rfc822; c@elsewhere.test\r\nAction: failed\r\nStatus: 5.0.0\r\n"
           "Last-Attempt-Date: Tue, 15 Dec 2026 03:15:25 +0000\r\n\r\n--" + boundary + "\r\n",
           "Content-Type: text/rfc822-headers\r\n\r\nFrom: alice@local.test\r\n"
           "Subject: hello\r\n\r\n--" + boundary + "--\r\n",
       }) {
    EXPECT_NE(m.find(want), std::string::npos) << want << "\nin\n" << m;
  }
  EXPECT_EQ(m.find("secret body"), std::string::npos);
  // Every line ends in CR LF.
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST(Report, TextsFromPeersCannotAddLinesOrNonASCII) {
  Report r = sampleReport();
  r.Recipients = {{"b@remote.test", "5.1.1",
                   "550 5.1.1 bad\r\nFinal-Recipient: rfc822; forged@x.test\r\n\xc3\xa9"}};
  r.Reason = "line\r\nX-Injected: yes";
  const std::string m = Build(r, "Subject: x\r\n\r\n");
  EXPECT_EQ(m.find("\r\nFinal-Recipient: rfc822; forged"), std::string::npos);
  EXPECT_EQ(m.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(m.find("Diagnostic-Code: smtp; 550 5.1.1 bad  Final-Recipient: rfc822; "
                   "forged@x.test  ??\r\n"),
            std::string::npos)
      << m;
}

}  // namespace
}  // namespace postern::notice
