// The IMAP passwd-file; see imap_passwd.h. A line is refused rather than
// escaped: the format has no escapes, and a ":" or a line break in an
// address would shift or add fields, up to a line for another user.
#include "control/imap_passwd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/quota.h"
#include "localdelivery/store.h"

namespace postern::control {

namespace {

bool fitsField(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return !text.empty();
}

std::string absoluteDir(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return base::CleanPath(ec ? path : abs.string());
}

}  // namespace

IMAPPasswd IMAPPasswdText(const config::Config& cfg) {
  IMAPPasswd out;
  const std::string mailboxes = base::JoinPath(absoluteDir(cfg.DataPath), "mailboxes");
  for (const auto& mb : cfg.MailboxYAMLs()) {
    const std::string_view hash = base::TrimSpace(mb.PasswordHash);
    if (hash.empty()) continue;
    auto address = config::NormalizeAddress(mb.Address);
    auto parts = address ? localdelivery::splitMailbox(*address)
                         : base::Result<localdelivery::MailboxParts>(base::Fail("no address"));
    if (!parts) {
      out.skipped.push_back(std::string(base::TrimSpace(mb.Address)));
      continue;
    }
    const std::string home =
        base::JoinPath(base::JoinPath(mailboxes, parts->domain), parts->local);
    if (!fitsField(*address) || !fitsField(home) || !config::IsBcryptHash(hash)) {
      out.skipped.push_back(*address);
      continue;
    }
    // The extra fields: the mailbox's quota, when it has one, for Dovecot's
    // quota plugin. Validation has refused a malformed value.
    std::string extra;
    if (!base::TrimSpace(mb.Quota).empty()) {
      if (auto limit = config::DovecotStorageLimit(mb.Quota)) {
        extra = "userdb_quota_rule=*:storage=" + *limit;
      }
    }
    out.text += *address + ":{BLF-CRYPT}" + std::string(hash) + "::::" + home + "::" + extra + "\n";
  }
  return out;
}

base::Status WriteIMAPPasswd(const config::Config& cfg, base::Logger& log) {
  if (cfg.IMAPPasswdFile.empty()) return {};
  const IMAPPasswd passwd = IMAPPasswdText(cfg);
  for (const auto& address : passwd.skipped) {
    log.Warn("imap_passwd_skipped", {{"mailbox", address}});
  }
  const std::string path = cfg.IMAPPasswdFile;
  struct stat before {};
  const bool had = ::stat(path.c_str(), &before) == 0;
  if (auto st = base::WriteFileAtomic(path, passwd.text, {.mode = 0640, .sync = true}); !st) {
    return base::FailWrap("imap passwd file: ", st.error());
  }
  // Dovecot rereads the file when its modification time, in whole seconds,
  // or its size changes: a second password change within one second, with
  // a hash of the same length, would go unseen. So the seconds only rise.
  struct stat after {};
  if (had && ::stat(path.c_str(), &after) == 0 && after.st_mtim.tv_sec <= before.st_mtim.tv_sec) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return base::FailWrap("imap passwd file: ", base::Error::FromErrno("utimes", path, errno));
    }
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (auto st = base::SyncDir(parent.empty() ? std::string(".") : parent.string()); !st) {
    return base::FailWrap("imap passwd file: ", st.error());
  }
  return {};
}

}  // namespace postern::control
