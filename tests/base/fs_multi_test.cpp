// WriteFilesAtomic and CommitFilesAt: several files flushed together and
// renamed in order; on failure no temp file stays and targets renamed
// before the failure are reported by their presence, not hidden.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Fs, WriteFilesAtomicWritesAllWithModeAndNoTemps) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const mode_t old = ::umask(022);
  const FileContent files[] = {{dir + "/a.eml", "raw"}, {dir + "/a.meta.json", "{}"}};
  ASSERT_TRUE(WriteFilesAtomic(files, {.mode = 0640}).has_value());
  ::umask(old);
  EXPECT_EQ(*ReadFile(dir + "/a.eml"), "raw");
  EXPECT_EQ(*ReadFile(dir + "/a.meta.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(exists(dir + "/a.eml.tmp"));
  EXPECT_FALSE(exists(dir + "/a.meta.json.tmp"));
}

// A non-empty directory in the way makes one stage fail for any user.
TEST(Fs, WriteFilesAtomicFailureNamesStageAndRemovesTemps) {
  struct Case {
    const char* blocker;  // relative to the scratch dir
    const char* prefix;
    bool firstRenamed;
  } cases[] = {
      {"a.tmp", "open temp: ", false},
      {"b.tmp", "open temp: ", false},
      {"a", "rename temp: ", false},
      {"b", "rename temp: ", true},
  };
  for (const auto& c : cases) {
    const postern::testing::TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_EQ(::mkdir((dir + "/" + c.blocker).c_str(), 0750), 0);
    ASSERT_TRUE(WriteFileAtomic(dir + "/" + c.blocker + "/keep", "").has_value());
    const FileContent files[] = {{dir + "/a", "one"}, {dir + "/b", "two"}};
    auto st = WriteFilesAtomic(files);
    ASSERT_FALSE(st.has_value()) << c.blocker;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_NE(st.error().Cause(), nullptr);
    const std::string blocker = c.blocker;
    if (blocker != "a.tmp") {
      EXPECT_FALSE(exists(dir + "/a.tmp")) << blocker;
    }
    if (blocker != "b.tmp") {
      EXPECT_FALSE(exists(dir + "/b.tmp")) << blocker;
    }
    if (blocker != "a") {
      EXPECT_EQ(exists(dir + "/a"), c.firstRenamed) << blocker;
    }
  }
}

// A file written piece by piece as its bytes arrive is invisible until it
// is committed with its companion, and leaves nothing when dropped.
TEST(Fs, TempFileAppendsThenCommitsWithItsCompanionOrLeavesNothing) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  {
    auto d = OpenDir(dir);
    ASSERT_TRUE(d.has_value());
    auto file = TempFile::Create(std::move(*d), "m.eml", {.mode = 0640});
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    ASSERT_TRUE(file->Append("first ").has_value());
    ASSERT_TRUE(file->Append("second").has_value());
    EXPECT_EQ(file->TempPath(), dir + "/m.eml.tmp");
    EXPECT_TRUE(exists(dir + "/m.eml.tmp"));
    EXPECT_FALSE(exists(dir + "/m.eml"));
    const FileContent meta[] = {{"m.meta.json", "{}"}};
    ASSERT_TRUE(CommitFilesAt(*file, meta).has_value());
    EXPECT_EQ(file->fd(), -1);
  }  // committed: dropping it removes nothing
  EXPECT_EQ(*ReadFile(dir + "/m.eml"), "first second");
  EXPECT_EQ(*ReadFile(dir + "/m.meta.json"), "{}");
  EXPECT_FALSE(exists(dir + "/m.eml.tmp"));
  EXPECT_FALSE(exists(dir + "/m.meta.json.tmp"));

  {
    auto file = TempFile::Create(*OpenDir(dir), "dropped.eml");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Append("x").has_value());
    TempFile moved = std::move(*file);  // the temp file follows its owner
    EXPECT_TRUE(exists(dir + "/dropped.eml.tmp"));
  }
  EXPECT_FALSE(exists(dir + "/dropped.eml.tmp"));

  // A failed commit removes every temp file, the streamed one included.
  ASSERT_EQ(::mkdir((dir + "/busy.eml").c_str(), 0750), 0);
  ASSERT_TRUE(WriteFileAtomic(dir + "/busy.eml/keep", "").has_value());
  auto busy = TempFile::Create(*OpenDir(dir), "busy.eml");
  ASSERT_TRUE(busy.has_value());
  const FileContent meta[] = {{"busy.meta.json", "{}"}};
  auto st = CommitFilesAt(*busy, meta);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("rename temp: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(exists(dir + "/busy.eml.tmp"));
  EXPECT_FALSE(exists(dir + "/busy.meta.json.tmp"));
  EXPECT_FALSE(exists(dir + "/busy.meta.json"));

  // A link planted where the temp file goes is not followed.
  ASSERT_EQ(::symlink((dir + "/m.eml").c_str(), (dir + "/link.eml.tmp").c_str()), 0);
  auto link = TempFile::Create(*OpenDir(dir), "link.eml");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message().rfind("open temp: ", 0), 0u) << link.error().Message();
  EXPECT_EQ(*ReadFile(dir + "/m.eml"), "first second");
}

}  // namespace
}  // namespace postern::base
