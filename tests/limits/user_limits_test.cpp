// Per-user sending limits: the window's edges, the verdicts at MAIL and
// RCPT, counting only what was queued, and the counts file (kept across a
// restart, a damaged one dropped with a log line, none written while
// nothing is counted).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "config/user_limits.h"
#include "limits/user_limits.h"
#include "limits/user_window.h"
#include "support/tempdir.h"

namespace postern::limits {
namespace {

// Times here are whole minute numbers. The hour is the current minute and the 59 before it, the
// day the current one and the 1439 before it. In the mixed row the bucket aged 2000 counts
// nowhere, the one aged 100 adds 10 to the day only, and the one aged 5 adds 3 to both, giving 3
// and 13 recipients.
TEST(UserWindow, CountsTheLastHourAndDayByMinute) {
  struct Case {
    const char* name;
    std::vector<Bucket> added;  // Minute, Messages, Recipients
    int64_t at;
    int64_t messagesHour, recipientsHour, recipientsDay;
  };
  const int64_t now = 10'000;
  const Case cases[] = {
      {"empty", {}, now, 0, 0, 0},
      {"this minute", {{now, 1, 3}}, now, 1, 3, 3},
      {"59 minutes ago is inside the hour", {{now - 59, 1, 2}}, now, 1, 2, 2},
      {"60 minutes ago has left the hour", {{now - 60, 1, 2}}, now, 0, 0, 2},
      {"1439 minutes ago is inside the day", {{now - 1439, 1, 4}}, now, 0, 0, 4},
      {"1440 minutes ago has left the day", {{now - 1440, 1, 4}}, now, 0, 0, 0},
      {"one minute's adds share a bucket", {{now, 1, 1}, {now, 1, 5}}, now, 2, 6, 6},
      {"a clock stepped back adds to the newest",
       {{now, 1, 1}, {now - 30, 1, 1}}, now, 2, 2, 2},
      {"mixed ages", {{now - 2000, 9, 9}, {now - 100, 1, 10}, {now - 5, 2, 3}}, now, 2, 3, 13},
  };
  for (const Case& c : cases) {
    UserWindow w;
    for (const Bucket& b : c.added) {
      // The minute goes in as its own argument; the bucket passed along carries only the amounts
      // to add.
      w.Add(b.Minute, Bucket{.Messages = b.Messages, .Recipients = b.Recipients});
    }
    const Totals t = w.Sum(c.at);
    EXPECT_EQ(t.MessagesHour, c.messagesHour) << c.name;
    EXPECT_EQ(t.RecipientsHour, c.recipientsHour) << c.name;
    EXPECT_EQ(t.RecipientsDay, c.recipientsDay) << c.name;
  }

  UserWindow w;
  w.Add(now - 1440, Bucket{.Messages = 1});
  w.Add(now, Bucket{.Messages = 1});
  // Pruning uses the same edge as the day's sum: a bucket aged exactly 1440 minutes can no longer
  // count and is dropped.
  w.Prune(now);
  ASSERT_EQ(w.Buckets().size(), 1u);
  EXPECT_EQ(w.Buckets().front().Minute, now);
}

// A logger that writes its JSON lines into a file the test reads.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_.path() + "/log";
    fd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    log_ = base::NewJSONLogger(fd_);
  }
  // A UserCounts local to a test body is destroyed before this runs, so the descriptor is still
  // open for anything it logs on its way out.
  void TearDown() override { ::close(fd_); }

  std::string Logged() const { return base::ReadFile(logPath_).value_or(""); }
  std::string CountsPath() const { return dir_.path() + "/sending_counts"; }
  // Each call stands for a restart on the same file. The clock reads seconds_ through this, so a
  // test moves time by changing the field, without sleeping.
  std::unique_ptr<UserCounts> Open() {
    return std::make_unique<UserCounts>(CountsPath(), *log_, [this] { return seconds_; });
  }

  testing::TempDir dir_;
  std::string logPath_;
  int fd_ = -1;
  std::unique_ptr<base::Logger> log_;
  // Divides evenly by 60 into minute 30000000, so adding 59 * 60 moves the clock by exactly 59
  // minute buckets. The counts files written by hand below use that same minute.
  int64_t seconds_ = 1'800'000'000;
};

// A value of 0 switches that limit off, which lets a test exercise one limit at a time.
config::SendingRules rules(int64_t messagesHour, int64_t recipientsHour, int64_t recipientsDay) {
  config::SendingRules r;
  r.Default = {messagesHour, recipientsHour, recipientsDay};
  return r;
}

using UserCountsTest = Fixture;

TEST_F(UserCountsTest, MessageLimitRefusesMailUntilTheHourHasPassed) {
  auto counts = Open();
  const auto r = rules(2, 0, 0);
  for (int sent = 0; sent < 2; ++sent) {
    ASSERT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::None) << sent;
    // CheckMail alone adds no message to the count; only Record does, once per queued message.
    counts->Record(r, "a@example.com", 1);
  }
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  EXPECT_EQ(counts->CheckMail(r, "b@example.com"), Refusal::None) << "counts are per user";
  // The messages are now 59 minutes old and still inside the hour; the further 60 seconds below
  // take them out.
  seconds_ += 59 * 60;
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  seconds_ += 60;
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::None);
  EXPECT_NE(Logged().find("\"msg\":\"sending_limited\",\"user\":\"a@example.com\","
                          "\"limit\":\"messages_per_hour\",\"max\":2"),
            std::string::npos)
      << Logged();
}

// The last argument of CheckRcpt is the number of recipients the open transaction already has, and
// the check asks whether one more fits. With 3 per hour, 2 passes (2 + 1 = 3) and 3 does not. Once
// 2 are recorded, 0 passes (2 + 0 + 1) and 1 is refused (2 + 1 + 1 = 4).
TEST_F(UserCountsTest, RecipientLimitsCountTheOpenTransaction) {
  auto counts = Open();
  const auto r = rules(0, 3, 5);
  // Refused recipients of a transaction never queued do not count.
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 2), Refusal::None);
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 3), Refusal::RecipientsPerHour);
  counts->Record(r, "a@example.com", 2);
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::None);
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 0), Refusal::None);
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 1), Refusal::RecipientsPerHour);
  counts->Record(r, "a@example.com", 1);
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::RecipientsPerHour)
      << "no recipient could pass: MAIL says so at once";
  // The hour is empty again but the day still holds 3. One open recipient gives 3 + 1 + 1 = 5,
  // which fits; two give 6, over the day's limit, although the hour's 3 would allow them.
  seconds_ += 3600;
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 1), Refusal::None);
  EXPECT_EQ(counts->CheckRcpt(r, "a@example.com", 2), Refusal::RecipientsPerDay);
}

TEST_F(UserCountsTest, MailboxOverridesAndSuspension) {
  auto counts = Open();
  auto r = rules(1, 0, 0);
  // An entry for a mailbox replaces the defaults as a whole, so these zeros lift the default of
  // one message per hour.
  r.PerMailbox["free@example.com"] = config::UserLimitValues{0, 0, 0};
  r.Suspended.insert("stopped@example.com");
  counts->Record(r, "free@example.com", 1);
  counts->Record(r, "free@example.com", 1);
  EXPECT_EQ(counts->CheckMail(r, "free@example.com"), Refusal::None);
  EXPECT_EQ(counts->CheckMail(r, "stopped@example.com"), Refusal::Suspended);
  // In SMTP a 5xx reply is permanent and a 4xx one temporary: a suspended user is told to give up,
  // a limited one to try again later.
  EXPECT_EQ(ReplyFor(Refusal::Suspended), "550 5.7.1 Sending suspended for this account");
  EXPECT_TRUE(ReplyFor(Refusal::MessagesPerHour).starts_with("450 4.7.1 "));
}

// Refused tries count towards suspension along with sent messages. The limit of 2 puts the
// threshold at 6 tries: two sent and four refused.
TEST_F(UserCountsTest, SuspendOnLimitStopsAUserTryingThreeTimesTheLimit) {
  auto counts = Open();
  auto r = rules(2, 0, 0);
  r.SuspendOnLimit = true;
  counts->Record(r, "a@example.com", 1);
  counts->Record(r, "a@example.com", 1);
  // Two sent and three refused: five tries, short of six.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  EXPECT_EQ(Logged().find("sending_suspended"), std::string::npos);
  // This is the sixth try. It sets the suspension and logs it, but is itself still answered with
  // the hourly limit; the next check is the first to say Suspended.
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  EXPECT_NE(Logged().find("\"msg\":\"sending_suspended\",\"user\":\"a@example.com\""),
            std::string::npos);
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::Suspended);
  seconds_ += 2 * 3600;
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::Suspended) << "until lifted";
  ASSERT_TRUE(counts->Users(r).front().AutoSuspended);

  // Needed before reopening: the assignment below builds the new object, which reads the file,
  // before it destroys the old one, so a write on destruction would come too late.
  ASSERT_TRUE(counts->Flush());
  counts = Open();
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::Suspended) << "kept across a restart";
  // True means a suspension was lifted; the second call finds none and returns false. Mail passes
  // at once because the two messages are over two hours old.
  EXPECT_TRUE(counts->Resume("a@example.com"));
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::None);
  EXPECT_FALSE(counts->Resume("a@example.com"));
}

TEST_F(UserCountsTest, CountsSurviveARestartThroughTheFile) {
  const auto r = rules(2, 0, 0);
  {
    auto counts = Open();
    // Succeeds without creating a file while there is nothing to store.
    EXPECT_TRUE(counts->Flush());
    EXPECT_FALSE(std::filesystem::exists(CountsPath())) << "nothing counted, nothing written";
    counts->Record(r, "a@example.com", 1);
    counts->Record(r, "a@example.com", 1);
  }  // written on the way out
  auto counts = Open();
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  const auto users = counts->Users(r);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].User, "a@example.com");
  EXPECT_EQ(users[0].Limited, Refusal::MessagesPerHour);
  EXPECT_EQ(users[0].Counts.MessagesHour, 2);
  // Restored counts keep their original minutes, so a restart does not begin a new hour for the
  // user.
  seconds_ += 3600;
  EXPECT_EQ(counts->CheckMail(r, "a@example.com"), Refusal::None);
}

TEST_F(UserCountsTest, FlusherWritesChangedCountsInTheBackground) {
  auto counts = Open();
  counts->StartFlusher(std::chrono::milliseconds(10));
  counts->Record(rules(5, 0, 0), "a@example.com", 1);
  // The deadline only bounds a failing run; the loop normally ends as soon as the file appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(CountsPath()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(base::ReadFile(CountsPath()).value_or("").find(" a@example.com\n"), std::string::npos);
}

TEST_F(UserCountsTest, ADamagedFileIsDroppedWithALogLine) {
  const auto r = rules(1, 0, 0);
  // The minute is the fixture's own clock and the message count is 1, so with a limit of 1 this
  // file must cause a refusal. That shows the None results below come from dropping the damaged
  // files.
  const std::string good = "postern sending counts 1\nb 30000000 1 1 0 0 a@example.com\n";
  const std::string damaged[] = {
      "garbage\n",
      "postern sending counts 1\nb 30000000 x 1 0 0 a@example.com\n",
      "postern sending counts 1\nb 30000000 1 1 0 0\n",
      "postern sending counts 1\nb 30000000 1 1 0 0 a@exa",  // cut off mid-line
      "postern sending counts 1\nb 30000000 -1 1 0 0 a@example.com\n",
      "",
  };
  dir_.Write("sending_counts", good);
  EXPECT_EQ(Open()->CheckMail(r, "a@example.com"), Refusal::MessagesPerHour);
  for (const std::string& text : damaged) {
    dir_.Write("sending_counts", text);
    // The temporary object is gone by the end of this statement, so anything it writes on
    // destruction is replaced by the next Write.
    EXPECT_EQ(Open()->CheckMail(r, "a@example.com"), Refusal::None) << text;
  }
  const std::string logged = Logged();
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("sending_counts_unreadable", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  // One line for each damaged text, the empty file included, and none for the good file opened
  // first.
  EXPECT_EQ(lines, std::size(damaged)) << logged;
}

}  // namespace
}  // namespace postern::limits
