// The durable file helpers (atomic replace, stage errors, directories,
// listings, paths) and the JSON line logger.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

TEST(Fs, WriteFileAtomicReplacesAndLeavesNoTemp) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one").has_value());
  ASSERT_TRUE(WriteFileAtomic(path, "two").has_value());
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
}

TEST(Fs, WriteFileAtomicFailureKeepsTargetAndNamesStage) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/target";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
  // A directory in the way of the rename makes the last stage fail.
  ASSERT_EQ(::mkdir((dir + "/blocked").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/blocked/x").c_str(), 0750), 0);
  auto st = WriteFileAtomic(dir + "/blocked", "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("rename temp: ", 0), 0u) << st.error().Message();
  EXPECT_NE(::access((dir + "/blocked.tmp").c_str(), F_OK), 0);
  auto missing = WriteFileAtomic(dir + "/no/such/dir/f", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("open temp: ", 0), 0u);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST(Fs, MkdirAllAndReadDir) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c").has_value());
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c").has_value());
  ASSERT_TRUE(WriteFileAtomic(dir + "/a/z", "").has_value());
  ASSERT_TRUE(WriteFileAtomic(dir + "/a/b.eml", "").has_value());
  auto entries = ReadDir(dir + "/a");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "b.eml");
  EXPECT_TRUE((*entries)[1].is_regular);
  auto file_as_dir = MkdirAll(dir + "/a/z/q");
  EXPECT_FALSE(file_as_dir.has_value());
}

TEST(Fs, JoinAndClean) {
  EXPECT_EQ(JoinPath("./queue", "incoming"), "queue/incoming");
  EXPECT_EQ(JoinPath("/var/q/", "active"), "/var/q/active");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(Log, JSONLinesKeepAttributeOrder) {
  const postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = dir + "/log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto log = NewJSONLogger(fd);
    log->Debug("hidden");
    log->Info("smtp_command", {{"remote", "127.0.0.1:5"}, {"cmd", "EHLO"}, {"n", 3}});
    log->Error("config_error", {{"err", Error("read config: <x>")}, {"ok", false}});
  }
  ::close(fd);
  const std::string text = *ReadFile(path);
  const size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = text.substr(0, nl);
  EXPECT_EQ(first.rfind("{\"time\":\"", 0), 0u);
  EXPECT_NE(first.find("\",\"level\":\"INFO\",\"msg\":\"smtp_command\",\"remote\":\"127.0.0.1:5\","
                       "\"cmd\":\"EHLO\",\"n\":3}"),
            std::string::npos)
      << first;
  EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"config_error\",\"err\":\"read config: <x>\","
                      "\"ok\":false}\n"),
            std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// With forwarding on, the default logger's lines arrive as JSON where the
// target writes; turned off again, nothing more reaches the target.
TEST(Log, DefaultLoggerForwardsToTheTarget) {
  const postern::testing::TempDir tmp;
  const std::string path = tmp.path() + "/log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto log = NewJSONLogger(fd);
    ForwardDefaultLogger(log.get());
    DefaultLogger().Info("cert_reload_ok", {{"mode", "files"}});
    DefaultLogger().Debug("hidden");
    ForwardDefaultLogger(nullptr);
    DefaultLogger().Info("after");  // plain text on standard error
  }
  ::close(fd);
  const std::string text = *ReadFile(path);
  EXPECT_NE(text.find("\"level\":\"INFO\",\"msg\":\"cert_reload_ok\",\"mode\":\"files\"}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

}  // namespace
}  // namespace postern::base
