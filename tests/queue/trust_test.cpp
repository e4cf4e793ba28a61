// Records the queue will not trust: metadata that does not decode, is too
// large, or names another queue_id, and files of a pair that are symbolic
// links or no regular files. Each is corrupt (never delivered, never
// deleted), is named as such by the deferred listing, and a rewrite of the
// files shows as a new version.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "queue_fixture.h"

namespace postern::queue {
namespace {

using testing::QueueTest;
using testing::sampleMeta;

const base::Time kNow = *base::ParseRFC3339("2025-12-15T04:00:00Z");

// A valid record for id, padded with blanks after the object to size bytes.
std::string paddedRecord(const std::string& id, size_t size) {
  std::string text = message::EncodeMeta(sampleMeta(id));
  text.resize(size, ' ');
  return text;
}

TEST_F(QueueTest, UntrustworthyMetadataIsCorruptAndReportedByTheDeferredListing) {
  // A real file outside the queue that a link may point at.
  const std::string outside = root_ + "/../outside.meta.json";
  ASSERT_TRUE(base::WriteFileAtomic(outside, message::EncodeMeta(sampleMeta("5-link"))));
  struct Case {
    std::string id;
    std::function<void(const std::string& path)> plantMeta;
    std::string why;  // part of the error text
  };
  auto content = [](std::string text) {
    return [text](const std::string& path) { ASSERT_TRUE(base::WriteFileAtomic(path, text)); };
  };
  const std::vector<Case> cases = {
      {"1-json", content("{not json"), "invalid JSON"},
      {"2-empty-id", content(R"({"queue_id": ""})"), "empty queue_id"},
      {"3-nul-id", content(R"({"queue_id": "3-nul-id\u0000x"})"), "queue_id contains NUL"},
      {"4-other-id", content(R"({"queue_id": "../../etc/x"})"),
       R"(queue_id "../../etc/x" is not the file's name)"},
      {"5-link",
       [&](const std::string& path) { ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); },
       "too many levels of symbolic links"},
      {"6-fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0); },
       "not a regular file"},
      {"7-huge", content(paddedRecord("7-huge", kMaxMetaBytes + 1)), "file too large"},
      {"8-missing-id", content(R"({"attempts": 1})"), "empty queue_id"},
  };
  for (const auto& c : cases) {
    plant("deferred/" + c.id + ".eml");
    c.plantMeta(dir("deferred") + "/" + c.id + ".meta.json");
  }
  // Exactly at the cap is still a record.
  plant("deferred/9-at-cap.eml");
  plant("deferred/9-at-cap.meta.json", paddedRecord("9-at-cap", kMaxMetaBytes));

  for (const auto& c : cases) {
    auto meta = repo().ReadMeta(dir("deferred"), c.id);
    ASSERT_FALSE(meta.has_value()) << c.id;
    EXPECT_TRUE(meta.error().Is(ErrCorruptRecord)) << meta.error().Message();
    EXPECT_NE(meta.error().Message().find(c.why), std::string::npos) << meta.error().Message();
    EXPECT_EQ(meta.error().Message().rfind("corrupt queue record: ", 0), 0u);
  }
  std::vector<CorruptRecord> corrupt;
  auto due = repo().ListDeferredReady(kNow, &corrupt);
  ASSERT_TRUE(due.has_value()) << due.error().Message();
  EXPECT_EQ(*due, std::vector<std::string>{"9-at-cap"});
  std::vector<std::string> reported;
  for (const auto& rec : corrupt) {
    reported.push_back(rec.id);
    EXPECT_TRUE(rec.err.Is(ErrCorruptRecord));
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.id);
  EXPECT_EQ(reported, want);
  // Nothing was removed or repaired: the operator decides.
  for (const auto& c : cases) EXPECT_TRUE(exists("deferred/" + c.id + ".meta.json")) << c.id;
}

TEST_F(QueueTest, RawFileThatIsALinkOrNoFileIsCorruptAndAMissingOneIsNot) {
  const message::Meta meta = sampleMeta("1-link");
  plantMeta("active", meta);
  ASSERT_EQ(::symlink("/etc/passwd", (dir("active") + "/1-link.eml").c_str()), 0);
  auto linked = repo().ReadRaw(dir("active"), "1-link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(ErrCorruptRecord)) << linked.error().Message();
  EXPECT_TRUE(repo().ReadMeta(dir("active"), "1-link").has_value());

  ASSERT_EQ(::mkfifo((dir("active") + "/2-fifo.eml").c_str(), 0640), 0);
  auto fifo = repo().ReadRaw(dir("active"), "2-fifo");  // must not hang
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().Is(ErrCorruptRecord)) << fifo.error().Message();

  // A link that leads nowhere still moves with its record, to be reported
  // where the queue manager reads it rather than stuck unseen in incoming.
  plantMeta("incoming", sampleMeta("4-dangling"));
  ASSERT_EQ(::symlink("/nonexistent", (dir("incoming") + "/4-dangling.eml").c_str()), 0);
  ASSERT_TRUE(repo().PromoteIncomingToActive("4-dangling").has_value());
  auto dangling = repo().ReadRaw(dir("active"), "4-dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(ErrCorruptRecord)) << dangling.error().Message();

  // A file that went away is an ordinary error, as a move may cause.
  auto gone = repo().ReadRaw(dir("active"), "3-gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().Is(ErrCorruptRecord));
  EXPECT_TRUE(base::IsNotExist(gone.error()));
  auto goneMeta = repo().ReadMeta(dir("active"), "3-gone");
  ASSERT_FALSE(goneMeta.has_value());
  EXPECT_FALSE(goneMeta.error().Is(ErrCorruptRecord));
}

TEST_F(QueueTest, StateDirectoryThatIsALinkIsNotFollowed) {
  const message::Meta meta = sampleMeta("1-a");
  ASSERT_TRUE(repo().Enqueue(meta, "raw").has_value());
  // Swap active for a link to incoming: reads and writes refuse to go there.
  ASSERT_EQ(::rmdir(dir("active").c_str()), 0);
  ASSERT_EQ(::symlink("incoming", dir("active").c_str()), 0);
  auto read = repo().ReadMeta(repo().ActivePath(), "1-a");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(base::IsSymlink(read.error())) << read.error().Message();
  auto write = repo().WriteMeta(repo().ActivePath(), "1-a", meta);
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(base::IsSymlink(write.error())) << write.error().Message();
}

TEST_F(QueueTest, VersionChangesWhenEitherFileIsRewritten) {
  const message::Meta meta = sampleMeta("1-v");
  plant("active/1-v.eml", "raw");
  plant("active/1-v.meta.json", "{broken");
  const RecordVersion first = repo().Version(dir("active"), "1-v");
  EXPECT_EQ(repo().Version(dir("active"), "1-v"), first);
  ASSERT_TRUE(base::WriteFileAtomic(dir("active") + "/1-v.meta.json", "{still broken"));
  const RecordVersion second = repo().Version(dir("active"), "1-v");
  EXPECT_NE(second, first);
  ASSERT_TRUE(base::WriteFileAtomic(dir("active") + "/1-v.eml", "other raw"));
  EXPECT_NE(repo().Version(dir("active"), "1-v"), second);
}

}  // namespace
}  // namespace postern::queue
