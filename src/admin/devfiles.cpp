// Development viewers and dashboard counts on disk. Messages are opened
// through directory handles from the data directory down, never following
// a link below it, so a data directory that is itself a link still works
// while a link out of it is refused, and nothing can be swapped between a
// check and the open.
#include "admin/devfiles.h"

#include <chrono>
#include <filesystem>
#include <string_view>

#include <boost/json/parse.hpp>

#include "admin/views.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/time.h"
#include "devmode/outbox.h"
#include "localdelivery/maildir.h"
#include "localdelivery/store.h"
#include "queue/repository.h"

namespace postern::admin {

namespace {

// What a refusal to follow a link reads like on the page.
constexpr std::string_view kOutside = "file outside the data directory";

std::string rawInbox(std::string_view dataPath, std::string_view mb, std::string_view file,
                     RawMessage& out) {
  auto parts = localdelivery::splitMailbox(mb);
  if (!parts) return parts.error().Message();
  if (file.find('/') != std::string_view::npos || file.find("..") != std::string_view::npos ||
      file.find('\0') != std::string_view::npos) {
    return "invalid file name";
  }
  // Read through the mailbox's directory handle, no link followed on the
  // way: the mailbox address is proper, so a refusal is a link.
  auto body = localdelivery::ReadMessage(dataPath, mb, file);
  if (!body) {
    if (body.error().Is(localdelivery::ErrInvalidPathElements)) return std::string(kOutside);
    return body.error().Message();
  }
  out.body = std::move(*body);
  return {};
}

std::string rawMaildir(std::string_view dataPath, std::string_view mb, std::string_view file,
                       RawMessage& out) {
  auto parts = localdelivery::splitMailbox(mb);
  if (!parts) return parts.error().Message();
  if (file.find("..") != std::string_view::npos || file.find('\0') != std::string_view::npos) {
    return "invalid file name";
  }
  // Through directory handles like rawInbox; a refusal is a link.
  auto body = localdelivery::ReadMaildirMessage(dataPath, mb, file);
  if (!body) {
    if (body.error().Is(localdelivery::ErrInvalidPathElements)) return std::string(kOutside);
    return body.error().Message();
  }
  out.body = std::move(*body);
  return {};
}

std::string rawOutbox(std::string_view dataPath, std::string_view file, RawMessage& out) {
  if (!file.ends_with(".eml") || file.find("..") != std::string_view::npos ||
      file.find('\0') != std::string_view::npos) {
    return "invalid file";
  }
  if (auto path = devmode::OutboxMessagePath(dataPath, file); !path) {
    return path.error().Message();
  }
  // The data directory as configured (it may itself be a link), then
  // nothing below it that is one: what is checked is what is opened.
  auto data = base::OpenDir(std::string(dataPath));
  if (!data) return data.error().Message();
  const std::string_view names[] = {"dev", "outbox"};
  auto outbox = base::OpenSubdirs(*data, names);
  if (!outbox) {
    if (base::IsSymlink(outbox.error())) return std::string(kOutside);
    return outbox.error().Message();
  }
  auto body = base::ReadFileAt(*outbox, file);
  if (!body) {
    if (base::IsSymlink(body.error())) return std::string(kOutside);
    return body.error().Message();
  }
  out.body = std::move(*body);
  const std::string metaName = std::string(file.substr(0, file.size() - 4)) + ".meta.json";
  if (auto meta = base::ReadFileAt(*outbox, metaName)) {
    auto indented = reindentJSON(*meta);
    out.meta = indented ? std::move(*indented) : std::move(*meta);
  }
  return {};
}

}  // namespace

RawMessage readRawMessage(std::string_view dataPath, std::string_view kind, std::string_view mb,
                          std::string_view file, bool maildir) {
  RawMessage out;
  kind = base::TrimSpace(kind);
  mb = base::TrimSpace(mb);
  file = base::TrimSpace(file);
  std::string err;
  if (kind == "inbox" && maildir && !mb.empty() &&
      file.starts_with(std::string(localdelivery::kMaildirName) + "/")) {
    err = rawMaildir(dataPath, mb, file, out);
  } else if (kind == "inbox") {
    if (mb.empty() || file.empty() || !file.ends_with(".eml")) {
      err = "missing mb or file";
    } else {
      err = rawInbox(dataPath, mb, file, out);
    }
  } else if (kind == "outbox") {
    err = rawOutbox(dataPath, file, out);
  } else {
    err = "kind must be inbox or outbox";
  }
  if (!err.empty()) {
    out.err = std::move(err);
    out.body.reset();
    out.meta.reset();
  }
  return out;
}

int64_t inboxCount(std::string_view dataPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t count = 0;
  fs::recursive_directory_iterator it(fs::path(std::string(dataPath)) / "mailboxes",
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    const auto status = it->symlink_status(typeErr);
    if (typeErr || fs::is_directory(status)) continue;
    if (it->path().filename().string().ends_with(".eml")) ++count;
  }
  return count;
}

QueueCounts queueCounts(const queue::Repository* repo) {
  QueueCounts counts;
  if (repo == nullptr) return counts;
  auto size = [](const auto& listed) -> int64_t {
    return listed ? static_cast<int64_t>(listed->size()) : 0;
  };
  counts.incoming = size(repo->ListIncomingReady());
  counts.active = size(repo->ListActiveReady());
  // A year ahead: practically every deferred message counts.
  counts.deferred =
      size(repo->ListDeferredReady(base::Time::Now().Add(std::chrono::hours(24 * 365))));
  counts.bounce = size(base::ListFileNames(base::JoinPath(repo->Root(), "bounce"), ".eml"));
  return counts;
}

std::optional<std::string> reindentJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return std::nullopt;
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{': case '[': {
        // An empty container stays on one line.
        size_t j = i + 1;
        while (j < text.size() && base::IsSpace(text[j])) ++j;
        if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
          out.push_back(c);
          out.push_back(text[j]);
          i = j;
          break;
        }
        out.push_back(c);
        newline(++depth);
        break;
      }
      case '}': case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace postern::admin
