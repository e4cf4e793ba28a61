// The sendmail command's pure parts: the call forms real programs use, the
// address lists of headers and arguments, the line and dot rules of the
// input, and the header edits (-t, Bcc:, -F, the fields a script leaves out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sendmail_args.h"
#include "server/sendmail_message.h"

namespace postern::server {
namespace {

using Mode = SendmailArgs::Mode;
using Strings = std::vector<std::string>;

// Follows a sendmail call through its stages: is the binary acting as the command, what do its
// arguments ask for, how does the input become CRLF lines, and what does the finished header look
// like. ParseSendmailArgs yields the mode, sender and recipients, and SplitAddressList breaks up
// address text. NormalizeInput turns raw input into the CRLF form in which PrepareMessage is given
// its messages here. Each function is called on its own with literal input, so a failing row
// points at one stage.
TEST(SendmailArgs, ReadsTheCallFormsOfRealCallers) {
  struct Case {
    const char* what;
    // May be a full path: /usr/bin/mailq selects ListQueue just as mailq does, without any -bp
    // flag.
    std::string program;
    Strings args;
    Mode mode;
    // Empty means that the row gives neither -f nor -r; the senderGiven check below relies on
    // this.
    std::string sender;
    std::string fullName;
    bool fromHeaders;
    // True unless -i or -oi is given. The cluster -ti sets both this to false and fromHeaders to
    // true, so single-letter flags can share one dash.
    bool dotEnds;
    Strings recipients;
  } cases[] = {
      {"cron", "sendmail", {"-i", "-FCronDaemon", "-odi", "-oem", "-oi", "-t"}, Mode::Deliver, "",
       "CronDaemon", true, false, {}},
      {"PHP's default", "sendmail", {"-t", "-i"}, Mode::Deliver, "", "", true, false, {}},
      {"clustered", "sendmail", {"-ti"}, Mode::Deliver, "", "", true, false, {}},
      {"mailx", "sendmail", {"-i", "--", "a@x.test", "b@y.test"}, Mode::Deliver, "", "", false,
       false, {"a@x.test", "b@y.test"}},
      {"-f apart", "sendmail", {"-f", "app@x.test", "u@y.test"}, Mode::Deliver, "app@x.test", "",
       false, true, {"u@y.test"}},
      {"-f attached", "sendmail", {"-fapp@x.test", "u@y.test"}, Mode::Deliver, "app@x.test", "",
       false, true, {"u@y.test"}},
      {"-r is -f", "sendmail", {"-r", "<>", "u@y.test"}, Mode::Deliver, "<>", "", false, true,
       {"u@y.test"}},
      {"-F apart", "sendmail", {"-F", "Web Shop", "u@y.test"}, Mode::Deliver, "", "Web Shop",
       false, true, {"u@y.test"}},
      {"commas split", "sendmail", {"a@x.test,b@x.test", "c@x.test"}, Mode::Deliver, "", "",
       false, true, {"a@x.test", "b@x.test", "c@x.test"}},
      {"ignored flags with values", "sendmail",
       {"-v", "-oee", "-odb", "-N", "never", "-R", "hdrs", "-B", "8BITMIME", "-X", "/tmp/log",
        "-V", "id1", "-L", "tag", "-h", "3", "-O", "Timeout=1", "-U", "-Am", "-d0.1", "u@y.test"},
       Mode::Deliver, "", "", false, true, {"u@y.test"}},
      {"flags stop at a recipient", "sendmail", {"u@y.test", "-t"}, Mode::Deliver, "", "", false,
       true, {"u@y.test", "-t"}},
      {"-bs", "sendmail", {"-bs"}, Mode::SMTP, "", "", false, true, {}},
      {"-bp", "sendmail", {"-bp"}, Mode::ListQueue, "", "", false, true, {}},
      {"mailq", "mailq", {}, Mode::ListQueue, "", "", false, true, {}},
      {"mailq -v", "/usr/bin/mailq", {"-v"}, Mode::ListQueue, "", "", false, true, {}},
      {"-q runs nothing", "sendmail", {"-q30m"}, Mode::Nothing, "", "", false, true, {}},
      {"newaliases", "sendmail", {"-bi"}, Mode::Nothing, "", "", false, true, {}},
  };
  for (const auto& c : cases) {
    const SendmailParse p = ParseSendmailArgs(c.program, c.args);
    // Every row here must parse without an error, including the ignored flags, whose values must
    // not end up among the recipients.
    EXPECT_EQ(p.error, "") << c.what;
    EXPECT_EQ(p.args.mode, c.mode) << c.what;
    EXPECT_EQ(p.args.sender, c.sender) << c.what;
    // The null sender <> is a non-empty string, so it counts as given, unlike a call with no
    // sender flag at all.
    EXPECT_EQ(p.args.senderGiven, !c.sender.empty()) << c.what;
    EXPECT_EQ(p.args.fullName, c.fullName) << c.what;
    EXPECT_EQ(p.args.recipientsFromHeaders, c.fromHeaders) << c.what;
    EXPECT_EQ(p.args.dotEndsMessage, c.dotEnds) << c.what;
    EXPECT_EQ(p.args.recipients, c.recipients) << c.what;
  }
}

TEST(SendmailArgs, RefusesWhatItCannotDoAndFindsItsConfiguration) {
  // A flag that takes a value fails when it is the last argument, as there is nothing left to
  // take.
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-f"}).error, "option -f needs a value");
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-bd"}).error, "option -bd is not supported");
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-bv", "u@y.test"}).error,
            "option -bv is not supported");
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-C", "/x.yaml", "u@y"}).args.configPath, "/x.yaml");
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-C/x.yaml"}).args.configPath, "/x.yaml");
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"-config", "s.yaml", "-t"}).args.configPath, "s.yaml");
  // -config takes exactly one argument, so the -t after its value is still read as a flag.
  EXPECT_TRUE(ParseSendmailArgs("sendmail", {"-config", "s.yaml", "-t"}).args.recipientsFromHeaders);
  EXPECT_EQ(ParseSendmailArgs("sendmail", {"--config=s.yaml"}).args.configPath, "s.yaml");
}

TEST(SendmailArgs, KnowsWhenTheBinaryIsTheCommand) {
  struct Case {
    std::string argv0;
    Strings args;
    bool command;
    std::string program;
    // Counts the leading arguments used up by the command's name: 0 when argv0 is the name, 1 when
    // the name is the first argument, as in postern sendmail -t.
    size_t skip;
  } cases[] = {
      {"/usr/sbin/sendmail", {"-t"}, true, "sendmail", 0},
      {"mailq", {}, true, "mailq", 0},
      {"/usr/sbin/postern", {"sendmail", "-t"}, true, "sendmail", 1},
      {"postern", {"mailq"}, true, "mailq", 1},
      {"/usr/sbin/postern", {"-config", "server.yaml"}, false, "", 0},
      {"./postern", {}, false, "", 0},
      {"/usr/sbin/postern", {"-dev", "sendmail"}, false, "", 0},
  };
  for (const auto& c : cases) {
    std::string program;
    size_t skip = 0;
    EXPECT_EQ(IsSendmailCommand(c.argv0, c.args, program, skip), c.command) << c.argv0;
    // The two output values are compared only for a match. In the last row sendmail comes second,
    // after -dev, so it does not select the command.
    if (c.command) {
      EXPECT_EQ(program, c.program) << c.argv0;
      EXPECT_EQ(skip, c.skip) << c.argv0;
    }
  }
}

TEST(SendmailArgs, SplitsAddressListsAsHeadersWriteThem) {
  struct Case {
    std::string text;
    Strings addresses;
  } cases[] = {
      {"a@x.test", {"a@x.test"}},
      {" A Person <a@x.test> , b@y.test", {"a@x.test", "b@y.test"}},
      {"\"Last, First\" <c@z.test>, d@z.test", {"c@z.test", "d@z.test"}},
      {"a@x.test (Comment, with comma), b@y.test", {"a@x.test", "b@y.test"}},
      {"team: a@x.test, B <b@x.test>;, c@x.test", {"a@x.test", "b@x.test", "c@x.test"}},
      {"undisclosed-recipients:;", {}},
      {"\"odd local\"@x.test", {"\"odd local\"@x.test"}},
      {"<a@[IPv6:2001:db8::1]>", {"a@[IPv6:2001:db8::1]"}},
      {"root", {"root"}},
      {", ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAddressList(c.text), c.addresses) << c.text;
}

// Both LF and CRLF end a line and come out as CRLF, and a last line without an ending gains one. A
// CR with no LF after it is ordinary data and stays in place. Empty input stays empty instead of
// becoming a blank line.
TEST(SendmailMessage, EndsLinesWithCRLFAndHonoursTheLoneDot) {
  struct Case {
    std::string input;
    // When true, a line that is exactly one dot ends the message and the rest is dropped. Lines
    // such as .. or .x pass through unchanged, since no dot is stripped. When false, the lone dot
    // is kept as text.
    bool dotEnds;
    std::string message;
    // Set by a byte above 127, such as the two bytes that encode the accented letter in the UTF-8
    // row.
    bool eightBit;
  } cases[] = {
      {"a\nb\n", true, "a\r\nb\r\n", false},
      {"a\r\nb", true, "a\r\nb\r\n", false},
      {"a\n.\nafter\n", true, "a\r\n", false},
      {"a\r\n.\r\nafter\r\n", true, "a\r\n", false},
      {"a\n.\nafter\n", false, "a\r\n.\r\nafter\r\n", false},
      {"a\n..\n.x\n", true, "a\r\n..\r\n.x\r\n", false},
      {"caf\xc3\xa9\n", true, "caf\xc3\xa9\r\n", true},
      {"bare\rcr\n", true, "bare\rcr\r\n", false},
      {"", true, "", false},
  };
  for (const auto& c : cases) {
    const ReadInput r = NormalizeInput(c.input, c.dotEnds);
    EXPECT_EQ(r.message, c.message) << c.input;
    EXPECT_EQ(r.eightBit, c.eightBit) << c.input;
  }
}

TEST(SendmailMessage, EditsTheHeaderAsCallersExpect) {
  // The sender, date and ID are fixed here so that the generated fields, and with them the whole
  // output, can be compared exactly.
  PrepareOptions base;
  base.sender = "cron@host.test";
  base.date = "Fri, 18 Dec 2026 09:00:00 +0000";
  base.messageID = "<1.2@host.test>";
  // Expected at the end of the header, after an added From: and before the blank line. The row
  // that brings its own Date and Message-ID does not include it, so existing fields are not
  // doubled.
  const std::string added =
      "Date: Fri, 18 Dec 2026 09:00:00 +0000\r\nMessage-ID: <1.2@host.test>\r\n";
  struct Case {
    const char* what;
    std::string in;
    bool fromHeaders;
    // Used only when the message has no From: line, whose name is matched in any case. Its bytes
    // decide the form: plain, quoted with backslashes for specials, or a base64 encoded word,
    // where the five UTF-8 bytes of the last name become the eight characters SsO2cmc=.
    std::string fullName;
    // Input whose first line is not a header field is all body, so the generated header and a
    // blank line go in front of it. Where a header runs straight into text, the missing blank line
    // is put in between.
    std::string out;
    Strings recipients;
  } cases[] = {
      {"-t reads To, Cc and Bcc; Bcc goes",
       "From: a@x.test\r\nTo: B <b@x.test>,\r\n c@x.test\r\nBcc: hidden@x.test\r\n"
       "Cc: d@x.test\r\nBCC: also@x.test\r\nSubject: s\r\n\r\nbody\r\n",
       true, "",
       "From: a@x.test\r\nTo: B <b@x.test>,\r\n c@x.test\r\nCc: d@x.test\r\nSubject: s\r\n" + added +
           "\r\nbody\r\n",
       {"b@x.test", "c@x.test", "hidden@x.test", "d@x.test", "also@x.test"}},
      {"without -t Bcc still goes and nothing is read",
       "From: a@x.test\r\nTo: b@x.test\r\nBcc: h@x.test\r\nDate: d\r\nMessage-ID: <m@x>\r\n\r\nb\r\n",
       false, "", "From: a@x.test\r\nTo: b@x.test\r\nDate: d\r\nMessage-ID: <m@x>\r\n\r\nb\r\n", {}},
      {"-F names a From: line the message lacks", "Subject: job\r\n\r\nout\r\n", true,
       "CronDaemon",
       "Subject: job\r\nFrom: CronDaemon <cron@host.test>\r\n" + added + "\r\nout\r\n", {}},
      {"-F leaves a From: line alone", "from: me@x.test\r\n\r\nb\r\n", false, "Someone",
       "from: me@x.test\r\n" + added + "\r\nb\r\n", {}},
      {"a name with specials is quoted", "\r\nb\r\n", false, "Doe, \"J\"",
       "From: \"Doe, \\\"J\\\"\" <cron@host.test>\r\n" + added + "\r\nb\r\n", {}},
      {"a name beyond ASCII is an encoded word", "\r\n", false, "J\xc3\xb6rg",
       "From: =?UTF-8?B?SsO2cmc=?= <cron@host.test>\r\n" + added + "\r\n", {}},
      {"no header at all: the body stays a body", "just text\r\nmore\r\n", true, "",
       "From: cron@host.test\r\n" + added + "\r\njust text\r\nmore\r\n", {}},
      {"a header without its blank line", "Subject: x\r\nbody line\r\n", false, "",
       "Subject: x\r\nFrom: cron@host.test\r\n" + added + "\r\nbody line\r\n", {}},
      {"empty input", "", true, "", "From: cron@host.test\r\n" + added + "\r\n", {}},
      {"a To: in the body is not read", "Subject: x\r\n\r\nTo: z@x.test\r\n", true, "",
       "Subject: x\r\nFrom: cron@host.test\r\n" + added + "\r\nTo: z@x.test\r\n", {}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's name or recipient setting does not carry over to the
    // next.
    PrepareOptions opts = base;
    opts.recipientsFromHeaders = c.fromHeaders;
    opts.fullName = c.fullName;
    const Prepared p = PrepareMessage(c.in, opts);
    EXPECT_EQ(p.message, c.out) << c.what;
    EXPECT_EQ(p.recipients, c.recipients) << c.what;
  }
}

}  // namespace
}  // namespace postern::server
