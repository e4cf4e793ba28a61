// Operator's view of the queue; see inspect.h. Listings take the identifiers
// from the directory (cheap: names only) and open files only for the page
// asked for, so 10,000 deferred messages cost one directory read, not
// 10,000 file reads.
#include "queue/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/pieces.h"
#include "message/parse.h"
#include "queue/layout.h"
#include "queue/repository.h"

namespace postern::queue {

const base::Error ErrNotFound("message not found");
const base::Error ErrInvalidID("invalid queue id");

namespace {

std::string_view dirName(State state) {
  switch (state) {
    case State::Incoming:
      return kIncoming;
    case State::Active:
      return kActive;
    case State::Deferred:
      return kDeferred;
    case State::Bounce:
      return kBounce;
  }
  return kIncoming;
}

// Size of the raw file; nullopt when it is gone (delivered or moved on).
base::Result<std::optional<int64_t>> rawSize(const std::string& dir, const std::string& id) {
  struct stat st {};
  const std::string path = emlPath(dir, id);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<int64_t>{};
    return base::Fail(base::Error::FromErrno("stat", path, errno));
  }
  return std::optional<int64_t>{static_cast<int64_t>(st.st_size)};
}

// One message of a listing; nullopt when it left the directory meanwhile.
base::Result<std::optional<Summary>> summarize(const Repository& repo, State state,
                                               const std::string& id) {
  const std::string dir = StatePath(repo, state);
  auto size = rawSize(dir, id);
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::optional<Summary>{};
  Summary out;
  out.QueueID = id;
  out.InState = state;
  out.Size = **size;
  auto meta = repo.ReadMeta(dir, id);
  if (meta) {
    out.Meta = std::move(*meta);
    out.Meta.QueueID = id;
  } else if (base::IsNotExist(meta.error())) {
    return std::optional<Summary>{};
  } else {
    out.Meta.QueueID = id;
    out.MetaError = meta.error().Message();
  }
  return std::optional<Summary>{std::move(out)};
}

// The first limit bytes of a file; a short file gives all of it.
base::Result<std::string> readPrefix(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open", path, errno));
  std::string out(limit, '\0');
  auto got = base::ReadAt(fd, 0, std::span<char>(out), path);
  ::close(fd);
  if (!got) return std::unexpected(got.error());
  out.resize(*got);
  return out;
}

bool hasBlankLine(std::string_view text) {
  return text.starts_with("\n") || text.starts_with("\r\n") ||
         text.find("\n\n") != std::string_view::npos ||
         text.find("\n\r\n") != std::string_view::npos;
}

}  // namespace

std::string_view StateName(State state) { return dirName(state); }

std::optional<State> ParseState(std::string_view name) {
  for (State state : kAllStates) {
    if (dirName(state) == name) return state;
  }
  return std::nullopt;
}

std::string StatePath(const Repository& repo, State state) {
  return stateDir(repo.Root(), dirName(state));
}

bool ValidQueueID(std::string_view id) {
  const size_t dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 20) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  const std::string_view hex = id.substr(dash + 1);
  if (hex.size() != 16) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<Listing> List(const Repository& repo, std::span<const State> states, size_t offset,
                           size_t limit) {
  Listing out;
  std::array<std::vector<std::string>, kAllStates.size()> ids;
  for (size_t i = 0; i < kAllStates.size(); ++i) {
    auto listed = repo.ListComplete(StatePath(repo, kAllStates[i]));
    if (!listed) return std::unexpected(listed.error());
    ids[i] = std::move(*listed);
    out.Counts[i] = ids[i].size();
  }
  for (State state : states) out.Total += ids[static_cast<size_t>(state)].size();

  size_t skip = offset;
  for (State state : states) {
    const auto& these = ids[static_cast<size_t>(state)];
    if (skip >= these.size()) {
      skip -= these.size();
      continue;
    }
    for (size_t i = skip; i < these.size() && out.Messages.size() < limit; ++i) {
      auto one = summarize(repo, state, these[i]);
      if (!one) return std::unexpected(one.error());
      if (*one) out.Messages.push_back(std::move(**one));
    }
    skip = 0;
    if (out.Messages.size() >= limit) break;
  }
  return out;
}

std::optional<State> Locate(const Repository& repo, const std::string& id) {
  for (State state : kAllStates) {
    const std::string dir = StatePath(repo, state);
    struct stat st {};
    if (::stat(emlPath(dir, id).c_str(), &st) == 0 && ::stat(metaPath(dir, id).c_str(), &st) == 0) {
      return state;
    }
  }
  return std::nullopt;
}

base::Result<Detail> Inspect(const Repository& repo, std::string_view id) {
  if (!ValidQueueID(id)) return base::Fail(base::Error::WithDetail(ErrInvalidID, id));
  const std::string qid(id);
  const auto notFound = base::Fail(base::Error::WithDetail(ErrNotFound, id));
  const std::optional<State> state = Locate(repo, qid);
  if (!state) return notFound;
  auto one = summarize(repo, *state, qid);
  if (!one) return std::unexpected(one.error());
  if (!*one) return notFound;  // moved or delivered since
  Detail out;
  out.Message = std::move(**one);
  auto prefix = readPrefix(emlPath(StatePath(repo, *state), qid), kHeaderReadLimit);
  if (!prefix) {
    if (base::IsNotExist(prefix.error())) return notFound;
    return std::unexpected(prefix.error());
  }
  out.HeadersTruncated = prefix->size() == kHeaderReadLimit && !hasBlankLine(*prefix);
  message::ForEachHeader(*prefix, [&out](std::string_view line) {
    const message::HeaderField field = message::splitHeader(line);
    if (field.ok) out.Headers.emplace_back(field.name, field.value);
  });
  return out;
}

}  // namespace postern::queue
