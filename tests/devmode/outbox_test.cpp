// The development outbox: exact metadata bytes, the file name shape and its
// cut, no lost copy when names clash, listing and path refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "devmode/outbox.h"
#include "support/tempdir.h"

namespace postern::devmode {
namespace {

std::string readFile(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data ? *data : std::string();
}

TEST(OutboxMeta, EncodesExactBytesAndOmitsEmptyOptionalMembers) {
  // Empty sender stays as "", empty note disappears, HTML characters escaped.
  const OutboxMeta meta{base::Time::FromUnixNanos(1700000000123456000), "forward", "",
                        "bob@remote.example", "mx.<local>", "", "fwd"};
  EXPECT_EQ(EncodeOutboxMeta(meta),
            "{\n"
            "  \"timestamp\": \"2023-11-14T22:13:20.123456Z\",\n"
            "  \"kind\": \"forward\",\n"
            "  \"envelope_from\": \"\",\n"
            "  \"envelope_to\": \"bob@remote.example\",\n"
            "  \"smtp_hostname\": \"mx.\\u003clocal\\u003e\",\n"
            "  \"queue_style_id\": \"fwd\"\n"
            "}");

  const OutboxMeta noted{base::Time::FromUnixNanos(1700000000000000000), "forward",
                         "a@b.example", "c@d.example", "mx", "1-ab:relay_smtp", ""};
  EXPECT_EQ(EncodeOutboxMeta(noted),
            "{\n"
            "  \"timestamp\": \"2023-11-14T22:13:20Z\",\n"
            "  \"kind\": \"forward\",\n"
            "  \"envelope_from\": \"a@b.example\",\n"
            "  \"envelope_to\": \"c@d.example\",\n"
            "  \"smtp_hostname\": \"mx\",\n"
            "  \"note\": \"1-ab:relay_smtp\"\n"
            "}");
}

TEST(Outbox, WritesMessageThenMetadataUnderNanosecondName) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  const std::string raw = "Subject: hi\r\n\r\nbody\r\n";
  const auto stamp = base::Time::FromUnixNanos(1700000000500000000);
  auto name = writeOutboxAt(data, "mx.local", "", "x@remote.example", "forward", "", "fwd", raw,
                            base::Time::FromUnixNanos(1700000000000000042), stamp);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, "1700000000000000042-fwd");

  const std::string dir = data + "/dev/outbox/";
  EXPECT_EQ(readFile(dir + *name + ".eml"), raw);
  EXPECT_EQ(readFile(dir + *name + ".meta.json"),
            EncodeOutboxMeta({stamp, "forward", "", "x@remote.example", "mx.local", "", "fwd"}));
  for (const char* ext : {".eml", ".meta.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + *name + ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << ext << " must not be more open than 0640";
  }
  auto files = ListOutboxFiles(data);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, std::vector<std::string>{*name + ".eml"});
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 2u) << "no temporary file may remain";
}

TEST(Outbox, NameIsCutTo120Bytes) {
  const std::string longRef(200, 'r');
  const std::string name = outboxName(1234567890123456789, longRef);
  EXPECT_EQ(name.size(), 120u);
  EXPECT_EQ(name, "1234567890123456789-" + std::string(100, 'r'));
  EXPECT_EQ(outboxName(5, "fwd"), "5-fwd");
}

TEST(Outbox, SameNanosecondNeverOverwritesACopy) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  const auto t = base::Time::FromUnixNanos(1700000000000000001);
  std::vector<std::string> names;
  for (const char* body : {"first", "second", "third"}) {
    auto name = writeOutboxAt(data, "h", "", "to@x.example", "forward", "", "fwd", body, t, t);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1700000000000000001-fwd",
                                             "1700000000000000001-fwd-1",
                                             "1700000000000000001-fwd-2"}));
  const std::string dir = data + "/dev/outbox/";
  EXPECT_EQ(readFile(dir + names[0] + ".eml"), "first");
  EXPECT_EQ(readFile(dir + names[2] + ".eml"), "third");

  // A clash on a name already at the limit keeps the suffix within it.
  const std::string longRef(200, 'q');
  auto a = writeOutboxAt(data, "h", "", "to@x.example", "forward", "", longRef, "a", t, t);
  auto b = writeOutboxAt(data, "h", "", "to@x.example", "forward", "", longRef, "b", t, t);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 120u);
  EXPECT_EQ(b->size(), 120u);
  EXPECT_TRUE(b->ends_with("q-1"));
  EXPECT_EQ(readFile(dir + *b + ".eml"), "b");
}

TEST(Outbox, ConcurrentWritersAtOneClockReadingAllSurvive) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  const auto t = base::Time::FromUnixNanos(1700000000000000007);
  constexpr int kWriters = 8;
  std::vector<std::string> names(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto name = writeOutboxAt(data, "h", "", "to@x.example", "forward", "", "fwd",
                                "copy " + std::to_string(i), t, t);
      if (name) names[i] = *name;
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(names[i].empty()) << "writer " << i << " failed";
    EXPECT_EQ(readFile(data + "/dev/outbox/" + names[i] + ".eml"), "copy " + std::to_string(i));
    distinct.insert(names[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
}

TEST(Outbox, ListingIsEmptyWithoutOutboxThenSortedAndFiltered) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  auto empty = ListOutboxFiles(data);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  for (int64_t ns : {300, 20, 1000}) {
    const auto t = base::Time::FromUnixNanos(1700000000000000000 + ns);
    ASSERT_TRUE(writeOutboxAt(data, "h", "", "t@x.example", "forward", "", "fwd", "m", t, t));
  }
  const std::string dir = OutboxDir(data);
  ASSERT_TRUE(base::MkdirAll(dir + "/sub.eml").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/9-fwd.eml.tmp", "partial").has_value());
  auto files = ListOutboxFiles(data);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"1700000000000000020-fwd.eml",
                                              "1700000000000000300-fwd.eml",
                                              "1700000000000001000-fwd.eml"}));
}

TEST(Outbox, PublicWriteUsesTheClockAndReportsFailure) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  ASSERT_TRUE(WriteOutbox(data, "mx.local", "s@a.example", "r@b.example", "forward",
                          "id:forward", "fwd", "raw")
                  .has_value());
  auto files = ListOutboxFiles(data);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE(std::regex_match((*files)[0], std::regex("[0-9]{19}-fwd\\.eml")));

  // A data path that is a regular file cannot hold an outbox.
  const std::string blocked = data + "/blocked";
  ASSERT_TRUE(base::WriteFileAtomic(blocked, "").has_value());
  auto st = WriteOutbox(blocked, "h", "", "r@b.example", "forward", "", "fwd", "raw");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("not a directory"), std::string::npos)
      << st.error().Message();
}

TEST(Outbox, MessagePathRefusesNamesThatLeaveTheOutbox) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"1-fwd.eml", true},
                                                   {"1-fwd.meta.json", true},
                                                   {"a/b.eml", false},
                                                   {"/etc/passwd", false},
                                                   {"a\\b.eml", false},
                                                   {"..", false},
                                                   {"x..eml", false}}) {
    auto path = OutboxMessagePath("/srv/data", c.name);
    EXPECT_EQ(path.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*path, std::string("/srv/data/dev/outbox/") + c.name);
    } else {
      EXPECT_EQ(path.error().Message(), "invalid basename") << c.name;
    }
  }
  EXPECT_EQ(OutboxDir("./data"), "data/dev/outbox");
}

}  // namespace
}  // namespace postern::devmode
