// The .env loader; see dotenv.h. Lines are read in chunks and handled one
// at a time, so a long file costs no more memory than its longest line.
#include "dotenv/dotenv.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/quote.h"

namespace postern::dotenv {

namespace {

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// One line without its "\n" (a "\r" before it is dropped here).
base::Status handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  const std::string key(base::TrimSpace(line.substr(0, eq)));
  const std::string value(trimQuotes(base::TrimSpace(line.substr(eq + 1))));
  if (key.empty()) return {};
  const bool has_nul = key.find('\0') != std::string::npos || value.find('\0') != std::string::npos;
  // The real environment always wins, even with an empty value.
  if (key.find('\0') == std::string::npos && ::getenv(key.c_str()) != nullptr) return {};
  // setenv would cut a NUL-bearing name or value short without a word.
  const int err = has_nul ? EINVAL : (::setenv(key.c_str(), value.c_str(), 1) == 0 ? 0 : errno);
  if (err != 0) {
    return base::FailWrap("setenv " + base::Quote(key) + ": ",
                          base::Error::FromCode(std::error_code(err, std::generic_category())));
  }
  return {};
}

}  // namespace

base::Status Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::Error::FromErrno("open", path, errno));
  }
  std::string line;
  char buf[16384];
  size_t line_no = 0;
  base::Status result;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(base::Error::FromErrno("read", path, errno));
      break;
    }
    if (n == 0) {
      if (!line.empty()) result = handleLine(line);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (result && !chunk.empty()) {
      const size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // With its line end the line may fill kMaxLine bytes, no more; an
      // unterminated last line is held to the same length.
      if (line.size() > kMaxLine - 1) {
        result = base::Fail(path + ": line " + std::to_string(line_no + 1) + " is longer than " +
                            std::to_string(kMaxLine) + " bytes");
        break;
      }
      if (nl == std::string_view::npos) break;
      ++line_no;
      result = handleLine(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (!result) break;
  }
  ::close(fd);
  return result;
}

}  // namespace postern::dotenv
