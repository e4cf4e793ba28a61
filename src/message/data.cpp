// DATA framing; see data.h. The message is built in one string and each
// line is read straight into its tail, so a message of the limit's size
// costs the limit plus a few bytes, never twice as much.
#include "message/data.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace postern::message {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Appends one line, CR LF included, to out, reading at most max bytes.
// Returns true for a whole line, false when max came first.
boost::asio::awaitable<base::Result<bool>> appendLine(BufferedReader& reader, std::string& out,
                                                      std::size_t max) {
  const std::size_t start = out.size();
  base::Status st = co_await reader.ReadLine(out, max);
  if (!st) {
    if (st.error().Is(ErrEOF)) {
      if (out.size() == start) co_return std::unexpected(ErrEOF);
      co_return base::Fail("unexpected EOF in DATA");
    }
    co_return std::unexpected(st.error());
  }
  const std::string_view line(out.data() + start, out.size() - start);
  if (line.empty() || line.back() != '\n') co_return false;
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    co_return base::Fail("line must end with CRLF in DATA");
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> readSMTPCommandLine(BufferedReader& reader) {
  std::string line;
  auto whole = co_await appendLine(reader, line, kUnbounded);
  if (!whole) co_return std::unexpected(whole.error());
  line.resize(line.size() - 2);
  co_return line;
}

boost::asio::awaitable<base::Result<std::string>> ReadDATA(BufferedReader& reader,
                                                           int64_t maxBytes) {
  auto tooBig = [maxBytes] {
    return base::Fail("message exceeds max size " + std::to_string(maxBytes));
  };
  std::string msg;
  int64_t count = 0;
  for (;;) {
    // A line that fits can be at most the remaining room plus a stuffed dot
    // and, for the terminator, ".\r\n" must always be readable. Reading one
    // byte past that without a line end proves the line cannot fit.
    const int64_t remaining = std::max<int64_t>(maxBytes - count, 0);
    const std::size_t cap =
        remaining >= std::numeric_limits<int64_t>::max() - 3
            ? kUnbounded
            : std::max<std::size_t>(static_cast<std::size_t>(remaining) + 2, 3);
    const std::size_t start = msg.size();
    auto whole = co_await appendLine(reader, msg, cap);
    if (!whole) co_return std::unexpected(whole.error());
    if (!*whole) co_return tooBig();
    const std::size_t len = msg.size() - start;  // CR LF included
    if (len == 3 && msg[start] == '.') {
      msg.resize(start);
      co_return msg;
    }
    if (msg[start] == '.') msg.erase(start, 1);
    count += static_cast<int64_t>(msg.size() - start);
    if (count > maxBytes) co_return tooBig();
  }
}

}  // namespace postern::message
