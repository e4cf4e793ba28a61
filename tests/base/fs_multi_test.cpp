// WriteFilesAtomic: several files flushed together and renamed in order;
// on failure no temp file stays and targets renamed before the failure
// are reported by their presence, not hidden.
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

}  // namespace
}  // namespace postern::base
