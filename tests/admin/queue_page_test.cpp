// The console's queue page through its real handler: absent (and unlinked)
// without server.queue_admin, behind the session guard with it; counts,
// paging over more messages than a page holds, the filters, and each action
// answered by a redirect whose flag the next view turns into a sentence.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "console_fixture.h"
#include "message/meta.h"

namespace postern::admin {
namespace {

using testing::ConsoleFixture;

std::string idN(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "1765769125%09d-%016x", n, n);
  return buf;
}

const base::Time kFuture = *base::ParseRFC3339("2099-01-01T00:00:00Z");
const base::Time kPast = *base::ParseRFC3339("2025-12-15T03:00:00Z");

class QueuePage : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    Start(AdminBlock(), false, nullptr, "  queue_admin: true\n");
  }

  void put(const std::string& state, int n, base::Time next = kFuture,
           const std::string& from = "alice@example.test") {
    message::Meta m;
    m.QueueID = idN(n);
    m.CreatedAt = kPast;
    m.NextAttempt = next;
    m.Envelope.MailFrom = from;
    m.Envelope.RcptTo = std::vector<std::string>{"bob@far.test"};
    m.Attempts = 3;
    m.LastError = "451 mailbox busy " + std::to_string(n);
    const std::string d = dir.path() + "/queue/" + state + "/";
    std::ofstream(d + m.QueueID + ".eml") << "Subject: x\r\n\r\nx\r\n";
    std::ofstream(d + m.QueueID + ".meta.json") << message::EncodeMeta(m);
  }

  bool present(const std::string& state, int n) const {
    return base::ReadFile(dir.path() + "/queue/" + state + "/" + idN(n) + ".eml").has_value();
  }

  size_t rows(const std::string& html) const {
    size_t count = 0;
    for (size_t at = html.find("<tr><td>"); at != std::string::npos;
         at = html.find("<tr><td>", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(ConsoleFixture, WithoutTheSwitchThereIsNoQueuePageAndNoLink) {
  Start();
  const std::string cookie = Login();
  const Reply unknown = Call("GET", "/nothing", "", "", "evil.test");
  for (const char* method : {"GET", "POST"}) {
    for (const std::string& who : {std::string(), cookie}) {
      const Reply r = Call(method, "/queue", "action=retry_all", who, "evil.test");
      EXPECT_EQ(r.status, unknown.status) << method;
      EXPECT_EQ(r.body, unknown.body) << method;
    }
  }
  const Reply dash = Call("GET", "/", "", cookie);
  EXPECT_EQ(dash.body.find("/queue"), std::string::npos);
  // The navigation bar is byte for byte what it was before the page existed.
  EXPECT_NE(dash.body.find("<a href=\"/aliases\">Aliases</a>\n<a href=\"/certs\">"),
            std::string::npos);
}

TEST_F(QueuePage, GuardedAndLinkedFromTheNavigation) {
  EXPECT_EQ(Call("GET", "/queue", "", "", "evil.test").body, "forbidden host\n");
  const Reply anonymous = Call("GET", "/queue");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.Location(), "/login");
  const std::string cookie = Login();
  EXPECT_NE(Call("GET", "/domains", "", cookie)
                .body.find("<a href=\"/aliases\">Aliases</a>\n<a href=\"/queue\">Queue</a>\n"),
            std::string::npos);
  EXPECT_EQ(Call("PUT", "/queue", "", cookie).status, 405);
}

TEST_F(QueuePage, CountsPagesAndFilters) {
  for (int n = 1; n <= 120; ++n) put("deferred", n);
  for (int n = 201; n <= 203; ++n) put("bounce", n, base::Time{});
  put("active", 301);
  const std::string cookie = Login();

  const Reply first = Call("GET", "/queue", "", cookie);
  ASSERT_EQ(first.status, 200);
  for (const char* row : {"<tr><th>Active (in delivery)</th><td>1</td></tr>",
                          "<tr><th>Deferred (waiting for a retry)</th><td>120</td></tr>",
                          "<tr><th>Bounced (failed for good)</th><td>3</td></tr>"}) {
    EXPECT_NE(first.body.find(row), std::string::npos) << row;
  }
  EXPECT_EQ(rows(first.body), 50u);
  EXPECT_NE(first.body.find("messages 1–50 of 123"), std::string::npos);
  EXPECT_NE(first.body.find("<a href=\"/queue?page=2\">Next »</a>"), std::string::npos);
  EXPECT_EQ(first.body.find("Previous"), std::string::npos);
  EXPECT_NE(first.body.find("<td><code>" + idN(1) + "</code></td><td>alice@example.test</td>"
                            "<td>bob@far.test</td><td>3</td><td>2099-01-01T00:00:00Z</td>"
                            "<td>451 mailbox busy 1</td><td>2025-12-15T03:00:00Z</td>"),
            std::string::npos)
      << first.body;

  // The last page holds the bounced messages after the deferred ones; a
  // page beyond the end shows the last page.
  for (const char* target : {"/queue?page=3", "/queue?page=99"}) {
    const Reply last = Call("GET", target, "", cookie);
    EXPECT_EQ(rows(last.body), 23u) << target;
    EXPECT_NE(last.body.find("messages 101–123 of 123"), std::string::npos) << target;
    EXPECT_NE(last.body.find("<a href=\"/queue?page=2\">« Previous</a>"), std::string::npos);
    EXPECT_EQ(last.body.find("Next »"), std::string::npos);
    EXPECT_NE(last.body.find("<td>bounce</td><td><code>" + idN(203) + "</code>"),
              std::string::npos);
  }

  const Reply bounced = Call("GET", "/queue?state=bounce", "", cookie);
  EXPECT_EQ(rows(bounced.body), 3u);
  EXPECT_NE(bounced.body.find("<b>Bounced</b>"), std::string::npos);
  EXPECT_NE(bounced.body.find("<td>3</td><td>—</td>"), std::string::npos) << "no next attempt";
  EXPECT_EQ(bounced.body.find("value=\"retry\""), std::string::npos) << "bounced: delete only";
  EXPECT_NE(bounced.body.find("value=\"delete\""), std::string::npos);
}

TEST_F(QueuePage, ActionsRedirectBackWithTheirOutcome) {
  put("deferred", 1);
  put("deferred", 2);
  put("bounce", 3, base::Time{});
  put("active", 4, kPast);
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  const std::string form = "csrf=" + csrf + "&state=bounce&page=2&";

  const Reply forged = Call("POST", "/queue", "action=delete&id=" + idN(3), cookie);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "csrf mismatch\n");
  EXPECT_TRUE(present("bounce", 3));

  const struct {
    std::string body;
    std::string location;
  } steps[] = {
      {"action=retry&id=" + idN(1), "/queue?state=bounce&page=2&msg=made-due"},
      {"action=retry&id=" + idN(1), "/queue?state=bounce&page=2&msg=already-due"},
      {"action=retry&id=" + idN(3), "/queue?state=bounce&page=2&err=not-deferred"},
      {"action=delete&id=" + idN(4), "/queue?state=bounce&page=2&err=in-delivery"},
      {"action=delete&id=" + idN(3), "/queue?state=bounce&page=2&msg=deleted"},
      {"action=delete&id=" + idN(3), "/queue?state=bounce&page=2&err=not-found"},
      {"action=delete&id=..%2F..%2Fx", "/queue?state=bounce&page=2&err=invalid"},
      {"action=retry_all", "/queue?state=bounce&page=2&msg=made-due-all&n=1"},
  };
  for (const auto& s : steps) {
    const Reply r = Call("POST", "/queue", form + s.body, cookie);
    EXPECT_EQ(r.status, 303) << s.body;
    EXPECT_EQ(r.Location(), s.location) << s.body;
  }
  EXPECT_FALSE(present("bounce", 3));
  EXPECT_TRUE(present("active", 4));
  EXPECT_EQ(Call("POST", "/queue", form + "action=purge", cookie).status, 400);

  const struct {
    const char* query;
    const char* sentence;
  } flashes[] = {
      {"msg=made-due-all&n=7",
       "<p class=\"flash msg\">7 deferred message(s) made due; the next queue scan delivers "
       "them.</p>"},
      {"msg=made-due-all&n=%3Cb%3E",
       "<p class=\"flash msg\">0 deferred message(s) made due; the next queue scan delivers "
       "them.</p>"},
      {"err=in-delivery",
       "<p class=\"flash err\">That message is in delivery or due for it; try again after the "
       "attempt.</p>"},
  };
  for (const auto& f : flashes) {
    const Reply r = Call("GET", std::string("/queue?") + f.query, "", cookie);
    EXPECT_NE(r.body.find(f.sentence), std::string::npos) << f.query << "\n" << r.body;
  }
  const Reply unknown = Call("GET", "/queue?msg=%3Cscript%3E&err=whatever", "", cookie);
  EXPECT_EQ(unknown.body.find("class=\"flash"), std::string::npos);
  EXPECT_NE(LogText().find("\"msg\":\"queue_delete\",\"queue_id\":\"" + idN(3) +
                           "\",\"state\":\"bounce\",\"origin\":\"console\""),
            std::string::npos);
}

}  // namespace
}  // namespace postern::admin
