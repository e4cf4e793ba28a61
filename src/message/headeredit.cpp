// Header edits by streaming copy; see headeredit.h. The header block is
// walked line by line through a 64 KiB window; a line longer than that is
// handled in pieces, its fate decided by its first.
#include "message/headeredit.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include "base/pieces.h"
#include "base/quote.h"

namespace postern::message {

namespace {

constexpr std::size_t kWindow = 64 * 1024;

// Reads the file from its start. Each header line goes to onLine (start:
// it begins a line; false for the later pieces of a long one) until the
// blank line that ends the block, which goes too; what follows goes to
// onBody in pieces. stopAtBody: the body is not read at all.
class Walker {
 public:
  Walker(int fd, const std::string& path) : pieces_(fd, path, 0, kNoEnd, kWindow) {}

  base::Status Run(const std::function<base::Status(std::string_view, bool)>& onLine,
                   const std::function<base::Status(std::string_view)>* onBody) {
    std::string line;
    bool start = true;
    bool inHeader = true;
    for (;;) {
      auto piece = pieces_.Next();
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) break;
      std::string_view chunk = *piece;
      while (inHeader && !chunk.empty()) {
        const std::size_t room = kWindow - line.size();
        std::size_t lf = chunk.find('\n');
        const bool ended = lf != std::string_view::npos && lf < room;
        const std::size_t take = ended ? lf + 1 : std::min(room, chunk.size());
        line.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (!ended && line.size() < kWindow) break;  // the line goes on in the next read
        if (start && (line == "\r\n" || line == "\n")) inHeader = false;
        if (auto st = onLine(line, start); !st) return st;
        start = ended;
        line.clear();
      }
      if (!inHeader) {
        if (onBody == nullptr) return {};
        if (!chunk.empty()) {
          if (auto st = (*onBody)(chunk); !st) return st;
        }
      }
    }
    if (!line.empty()) return onLine(line, start);
    return {};
  }

 private:
  static constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
  base::PieceReader pieces_;
};

// The field name of a line that starts a field, lower-cased; empty for a
// continuation line or one without a colon.
std::string fieldName(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return {};
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return base::ToLower(base::TrimSpace(line.substr(0, colon)));
}

bool isContinuation(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

}  // namespace

base::Status CopyEdited(int src, const std::string& srcPath, base::TempFile& dst,
                        const HeaderEdit& edit) {
  // name -> instances to drop: 0 all, 1-based, or negative from the end.
  std::map<std::string, std::vector<int>, std::less<>> wanted;
  bool fromEnd = false;
  for (const auto& r : edit.Remove) {
    const std::string name = base::ToLower(base::TrimSpace(r.Name));
    if (name.empty()) continue;
    wanted[name].push_back(r.Nth);
    fromEnd = fromEnd || r.Nth < 0;
  }
  std::map<std::string, int, std::less<>> total;
  if (fromEnd) {
    // A count from the end needs the number of instances first.
    Walker counter(src, srcPath);
    const auto count = [&](std::string_view line, bool start) -> base::Status {
      if (!start) return {};
      if (const std::string name = fieldName(line); wanted.contains(name)) ++total[name];
      return {};
    };
    if (auto st = counter.Run(count, nullptr); !st) return st;
  }

  std::string out;
  out.reserve(kWindow + kWindow / 4);
  const auto flush = [&](bool force) -> base::Status {
    if (out.empty() || (!force && out.size() < kWindow)) return {};
    auto st = dst.Append(out);
    out.clear();
    return st;
  };
  out.append(edit.Prefix);
  std::map<std::string, int, std::less<>> seen;
  bool dropping = false;
  const auto onLine = [&](std::string_view line, bool start) -> base::Status {
    if (start && !isContinuation(line)) {
      dropping = false;
      const std::string name = fieldName(line);
      if (auto it = wanted.find(name); it != wanted.end()) {
        const int nth = ++seen[name];
        const int last = total[name];
        for (int want : it->second) {
          if (want == 0 || want == nth || (want < 0 && last + want + 1 == nth)) dropping = true;
        }
      }
    }
    if (!dropping) out.append(line);
    return flush(false);
  };
  const std::function<base::Status(std::string_view)> onBody =
      [&](std::string_view piece) -> base::Status {
    out.append(piece);
    return flush(false);
  };
  Walker copier(src, srcPath);
  if (auto st = copier.Run(onLine, &onBody); !st) return st;
  return flush(true);
}

}  // namespace postern::message
