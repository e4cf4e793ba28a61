// The IMAP passwd-file: its lines for Dovecot's passwd-file driver, the
// mailboxes it must leave out, and that it follows the configuration in
// force: a save leaves it alone, an applied reload rewrites it, so IMAP and
// SMTP take a password (or its revocation) at the same moment.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/config.h"
#include "control/imap_passwd.h"
#include "control/service.h"
#include "fixture.h"

namespace postern::control {
namespace {

using testing::ControlTest;

// Shaped like a bcrypt hash, which is all the file and validation look at.
std::string hashOf(char c) { return "$2b$10$" + std::string(53, c); }

std::string readText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

TEST(IMAPPasswd, OneLinePerMailboxWithAPasswordAndItsDirectoryAsHome) {
  auto root = config::ParseYAML(
      "server: {hostname: mx.example.org, data_path: rel/data, imap_passwd_file: p}\n"
      "domains: [{name: Example.org, local_delivery: true}]\n"
      "mailboxes:\n"
      "  - {address: \"Alice <Alice@Example.org>\", local_inbox: true, password_hash: \"" +
      hashOf('a') + "\"}\n"
      "  - {address: bob@example.org, local_inbox: true}\n"
      "  - {address: \"we:ird@example.org\", local_inbox: true, password_hash: \"" + hashOf('w') +
      "\"}\n"
      "  - {address: carol@example.org, forward_to: [c@far.example], password_hash: \"" +
      hashOf('c') + "\"}\n");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  auto cfg = config::CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();

  const IMAPPasswd passwd = IMAPPasswdText(*cfg);
  // A relative data directory is made absolute: the IMAP server does not
  // share our working directory.
  const std::string boxes = std::filesystem::current_path().string() + "/rel/data/mailboxes";
  EXPECT_EQ(passwd.text,
            "alice@example.org:{BLF-CRYPT}" + hashOf('a') + "::::" + boxes +
                "/example.org/alice::\n"
                "carol@example.org:{BLF-CRYPT}" + hashOf('c') + "::::" + boxes +
                "/example.org/carol::\n");
  // A ":" would shift the fields of its line.
  EXPECT_EQ(passwd.skipped, std::vector<std::string>{"we:ird@example.org"});
}

// A quota travels as the line's extra fields; a mailbox without one keeps
// the line it always had.
TEST(IMAPPasswd, AQuotaBecomesTheUserdbQuotaRule) {
  auto root = config::ParseYAML(
      "server: {hostname: mx.example.org, data_path: /srv/data, imap_passwd_file: p}\n"
      "domains: [{name: example.org, local_delivery: true}]\n"
      "mailboxes:\n"
      "  - {address: a@example.org, local_inbox: true, quota: 2 GB, password_hash: \"" +
      hashOf('a') + "\"}\n"
      "  - {address: b@example.org, local_inbox: true, password_hash: \"" + hashOf('b') +
      "\"}\n");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  auto cfg = config::CompileTest(*root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(IMAPPasswdText(*cfg).text,
            "a@example.org:{BLF-CRYPT}" + hashOf('a') +
                "::::/srv/data/mailboxes/example.org/a::userdb_quota_rule=*:storage=2G\n"
                "b@example.org:{BLF-CRYPT}" + hashOf('b') +
                "::::/srv/data/mailboxes/example.org/b::\n");
}

class IMAPPasswdControl : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    passwd_ = dir_.path() + "/imap.passwd";
    useFile(passwd_);
  }

  // Starts over from the fixture's file with imap_passwd_file set to file.
  void useFile(const std::string& file) {
    std::string yaml = initialYAML();
    yaml.insert(yaml.find("domains:"), "  imap_passwd_file: " + file + "\n");
    path_ = dir_.Write("server.yaml", yaml);
    auto ld = config::LoadYAML(path_);
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    loaded_ = *ld;
    svc_ = New(loaded_, nullptr, quiet_.get(), pool_);
  }

  std::string lineFor(const std::string& address, char hash) const {
    return address + ":{BLF-CRYPT}" + hashOf(hash) + "::::" + dir_.path() +
           "/data/mailboxes/example.org/" + address.substr(0, address.find('@')) + "::\n";
  }

  time_t mtime() const {
    struct stat st {};
    EXPECT_EQ(::stat(passwd_.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }

  std::string passwd_;
};

// A revoked password must stop IMAP and SMTP together: a save alone changes
// neither, the apply changes both.
TEST_F(IMAPPasswdControl, ThePasswordsInForceAreWrittenAtApplyNotAtSave) {
  svc_->BindEngine(newEngine());
  ASSERT_TRUE(svc_->SetMailboxPassword("bob@example.org", hashOf('b')).has_value());
  EXPECT_FALSE(std::filesystem::exists(passwd_)) << "written at a save";
  ASSERT_TRUE(apply(*svc_).has_value());
  EXPECT_EQ(readText(passwd_), lineFor("bob@example.org", 'b'));
  struct stat st {};
  ASSERT_EQ(::stat(passwd_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(passwd_ + ".tmp"));

  ASSERT_TRUE(svc_->SetMailboxPassword("alice@example.org", hashOf('a')).has_value());
  ASSERT_TRUE(svc_->SetMailboxPassword("bob@example.org", "").has_value());
  EXPECT_EQ(readText(passwd_), lineFor("bob@example.org", 'b')) << "changed before the apply";
  const time_t first = mtime();
  ASSERT_TRUE(apply(*svc_).has_value());
  EXPECT_EQ(readText(passwd_), lineFor("alice@example.org", 'a'));
  // Dovecot looks at the whole seconds of the modification time (and the
  // size): each version must differ from the one before.
  EXPECT_GT(mtime(), first);
}

// An apply whose reload succeeded stays a success when the passwd-file
// cannot be written (the failure is logged); the change stays saved.
TEST_F(IMAPPasswdControl, AFailedWriteDoesNotUndoTheApply) {
  useFile(dir_.path() + "/missing/imap.passwd");
  svc_->BindEngine(newEngine());
  ASSERT_TRUE(svc_->SetMailboxPassword("bob@example.org", hashOf('b')).has_value());
  EXPECT_TRUE(apply(*svc_).has_value());
  EXPECT_NE(fileText().find(hashOf('b')), std::string::npos);
  EXPECT_FALSE(svc_->Status().LastPersisted.IsZero());
}

// A file edited by hand reaches IMAP when it is applied.
TEST_F(IMAPPasswdControl, AnAppliedReloadRewritesTheFile) {
  svc_->BindEngine(newEngine());
  std::string yaml = fileText();
  yaml.replace(yaml.find("  - address: bob@example.org\n"), 29,
               "  - address: bob@example.org\n    password_hash: \"" + hashOf('h') + "\"\n");
  std::ofstream(path_, std::ios::trunc) << yaml;
  ASSERT_TRUE(apply(*svc_).has_value());
  EXPECT_EQ(readText(passwd_), lineFor("bob@example.org", 'h'));
}

}  // namespace
}  // namespace postern::control
