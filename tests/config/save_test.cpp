// Saving a document: validated before anything is written, directories and
// file created with their modes, written whole or not at all, and what is
// written loads back as the same document.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "support/tempdir.h"
#include "testenv.h"

namespace postern::config {
namespace {

using testing::ScopedEnv;

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static Root validRoot() {
    Root r;
    r.Server.Hostname = "mx.example.com";
    r.Server.Listen = ":25";
    r.Domains = {{"example.com", true}};
    r.Mailboxes = {{"Alice <alice@example.com>", true, {"elsewhere@other.test"}, true}};
    r.Aliases = {{"postmaster@example.com", {"alice@example.com"}}};
    return r;
  }
  bool tmpLeft() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().string().ends_with(".tmp") && e.is_regular_file()) return true;
    }
    return false;
  }

  ScopedEnv env_;
  mode_t old_umask_ = 0;
  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(Save, CreatesDirectoriesAndFileWithTheirModesAndReadsBack) {
  const std::string path = dir_ + "/etc/postern/server.yaml";
  const Root root = validRoot();
  ASSERT_TRUE(SaveYAML(path, root).has_value());
  EXPECT_EQ(modeOf(dir_ + "/etc"), 0750u);
  EXPECT_EQ(modeOf(dir_ + "/etc/postern"), 0750u);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_FALSE(tmpLeft());
  EXPECT_EQ(slurp(path), EncodeYAML(root));

  auto ld = LoadYAML(path);
  ASSERT_TRUE(ld.has_value()) << ld.error().Message();
  EXPECT_EQ(EncodeYAML(*(*ld)->CurrentRoot()), EncodeYAML(root));

  // Saving again replaces the file whole.
  Root next = root;
  next.Server.Hostname = "mx2.example.com";
  ASSERT_TRUE(SaveYAML(path, next).has_value());
  EXPECT_EQ(slurp(path), EncodeYAML(next));
  EXPECT_FALSE(tmpLeft());
}

TEST_F(Save, ABareFileNameIsSavedInTheWorkingDirectory) {
  // No directory part: the directory to flush is the working directory.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto saved = SaveYAML("server.yaml", validRoot());
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(slurp(dir_ + "/server.yaml"), EncodeYAML(validRoot()));
  EXPECT_FALSE(tmpLeft());
}

TEST_F(Save, RefusedOrFailedSavesLeaveTheTargetAsItWas) {
  const std::string path = dir_ + "/server.yaml";
  ASSERT_TRUE(SaveYAML(path, validRoot()).has_value());
  const std::string before = slurp(path);

  auto empty = SaveYAML("", validRoot());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "config path is empty");

  Root invalid = validRoot();
  invalid.Server.Hostname = " ";
  auto refused = SaveYAML(path, invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "validate: server.hostname is required");
  EXPECT_EQ(slurp(path), before);

  // The temporary name is taken by a directory: the write cannot start.
  std::filesystem::create_directory(path + ".tmp");
  Root changed = validRoot();
  changed.Server.Hostname = "changed.example.com";
  auto blocked = SaveYAML(path, changed);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("open temp: ")) << blocked.error().Message();
  EXPECT_NE(blocked.error().Cause(), nullptr);
  EXPECT_EQ(slurp(path), before);
  std::filesystem::remove(path + ".tmp");

  // The target is a directory: the rename fails and the temp file goes.
  const std::string dir_target = dir_ + "/conf.d";
  std::filesystem::create_directories(dir_target + "/keep");
  auto renamed = SaveYAML(dir_target, changed);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().Message().starts_with("rename temp: ")) << renamed.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(dir_target + "/keep"));
  EXPECT_FALSE(tmpLeft());

  // A parent that is a file cannot become a directory.
  auto no_dir = SaveYAML(path + "/inner.yaml", changed);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().Message().starts_with("mkdir ")) << no_dir.error().Message();
  EXPECT_EQ(slurp(path), before);
}

}  // namespace
}  // namespace postern::config
