// Writing the development outbox: the message file is complete under its
// final name before its metadata file appears, and a name is claimed
// exclusively so that two copies written in the same nanosecond both survive.
// Nothing is flushed to stable storage: the outbox is a development aid.
#include "devmode/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"

namespace postern::devmode {

namespace {

constexpr size_t kMaxNameBytes = 120;
// Far more than any burst of copies within one nanosecond; a bound so a
// directory full of leftovers cannot keep us looping.
constexpr int kMaxClaims = 1000;

// The name for the k-th try: the plain name first, then "<name>-k", with the
// stem shortened so the whole stays within the byte limit.
std::string candidateName(const std::string& stem, int k) {
  if (k == 0) return stem;
  const std::string suffix = "-" + std::to_string(k);
  const size_t keep = std::min(stem.size(), kMaxNameBytes - suffix.size());
  return stem.substr(0, keep) + suffix;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves tmp to final only if final does not exist yet. Returns 0, or the errno
// (EEXIST when the name is taken).
int renameNoReplace(const std::string& tmp, const std::string& final) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(tmp.c_str(), final.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

enum class Claim { kWritten, kTaken };

// Writes raw as <dir>/<name>.eml through <name>.eml.tmp. kTaken means another
// writer holds or has used this name; nothing of ours is left behind then.
base::Result<Claim> writeMessageFile(const std::string& dir, const std::string& name,
                                     std::string_view raw) {
  const std::string final = base::JoinPath(dir, name + ".eml");
  const std::string tmp = final + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (errno == EEXIST) return Claim::kTaken;
    return base::Fail(base::Error::FromErrno("open", tmp, errno));
  }
  // Holding the temporary name, only an earlier finished copy can own final.
  if (exists(final)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Claim::kTaken;
  }
  if (auto st = base::WriteAll(fd, raw, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(st.error());
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno("close", tmp, err));
  }
  const int err = renameNoReplace(tmp, final);
  if (err == 0) return Claim::kWritten;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return Claim::kTaken;
  return base::Fail(base::Error::FromErrno("rename " + tmp, final, err));
}

}  // namespace

std::string EncodeOutboxMeta(const OutboxMeta& meta) {
  base::JSONWriter w(2, true);
  w.BeginObject();
  w.Key("timestamp").String(base::FormatRFC3339Nano(meta.Timestamp));
  w.Key("kind").String(meta.Kind);
  w.Key("envelope_from").String(meta.EnvelopeFrom);
  w.Key("envelope_to").String(meta.EnvelopeTo);
  w.Key("smtp_hostname").String(meta.SMTPHostname);
  if (!meta.Note.empty()) w.Key("note").String(meta.Note);
  if (!meta.QueueStyleID.empty()) w.Key("queue_style_id").String(meta.QueueStyleID);
  w.EndObject();
  return w.Take();
}

std::string outboxName(int64_t unixNanos, std::string_view queueRef) {
  std::string name = std::to_string(unixNanos);
  name += '-';
  name.append(queueRef);
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  return name;
}

base::Result<std::string> writeOutboxAt(std::string_view dataPath, std::string_view hostname,
                                        std::string_view mailFrom, std::string_view to,
                                        std::string_view kind, std::string_view note,
                                        std::string_view queueRef, std::string_view raw,
                                        base::Time nameTime, base::Time stamp) {
  const std::string dir = OutboxDir(dataPath);
  if (auto st = base::MkdirAll(dir, 0750); !st) return base::Fail(st.error());

  const std::string stem = outboxName(nameTime.UnixNanos(), queueRef);
  const std::string json = EncodeOutboxMeta(OutboxMeta{
      stamp, std::string(kind), std::string(mailFrom), std::string(to), std::string(hostname),
      std::string(note), std::string(queueRef)});

  std::string name;
  for (int k = 0; k < kMaxClaims && name.empty(); ++k) {
    const std::string candidate = candidateName(stem, k);
    auto claim = writeMessageFile(dir, candidate, raw);
    if (!claim) return base::Fail(claim.error());
    if (*claim == Claim::kWritten) name = candidate;
  }
  if (name.empty()) return base::Fail("no free outbox name for " + base::Quote(stem));

  // The name is ours now, so its metadata name is too.
  auto st = base::WriteFileAtomic(base::JoinPath(dir, name + ".meta.json"), json,
                                  base::WriteOptions{.mode = 0640, .sync = false});
  if (!st) {
    // The stage prefix is ours; callers get the file system's own error.
    const base::Error* cause = st.error().Cause();
    return base::Fail(cause != nullptr ? *cause : st.error());
  }
  return name;
}

base::Status WriteOutbox(std::string_view dataPath, std::string_view hostname,
                         std::string_view mailFrom, std::string_view to, std::string_view kind,
                         std::string_view note, std::string_view queueRef, std::string_view raw) {
  const base::Time nameTime = base::Time::Now();
  const base::Time stamp = base::Time::Now();
  auto name = writeOutboxAt(dataPath, hostname, mailFrom, to, kind, note, queueRef, raw, nameTime,
                            stamp);
  if (!name) return base::Fail(name.error());
  return {};
}

}  // namespace postern::devmode
