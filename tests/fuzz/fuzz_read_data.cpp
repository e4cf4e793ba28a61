// Fuzz target: reading DATA from a client, the framing every message goes
// through, piece by piece as the session streams it. Input: two bytes of size limit, four bytes of read-chunk pattern,
// then the client's bytes. The reader is compared with a plain reference
// that sees the whole input at once: both must agree on whether a message
// was read and on its bytes, and a message never exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "message/data.h"

namespace {

// The message the client sent, unstuffed, when the input holds a complete,
// well-formed one within the limit; nullopt otherwise.
std::optional<std::string> reference(std::string_view in, int64_t maxBytes) {
  std::string msg;
  size_t pos = 0;
  while (true) {
    const size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;  // no terminator
    std::string_view line = in.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (line.size() < 2 || line[line.size() - 2] != '\r') return std::nullopt;
    if (line == ".\r\n") return msg;
    if (line.front() == '.') line.remove_prefix(1);
    msg.append(line);
    if (static_cast<int64_t>(msg.size()) > maxBytes) return std::nullopt;
  }
}

// The whole message through the piece-by-piece reader; nullopt on any
// error or when it grew too big.
boost::asio::awaitable<std::optional<std::string>> readAll(postern::message::BufferedReader& in,
                                                           int64_t maxBytes) {
  using Step = postern::message::DataReader::Step;
  std::string piece;
  std::string msg;
  postern::message::DataReader data(in, maxBytes, piece);
  for (;;) {
    auto step = co_await data.Next();
    postern::fuzz::Check(piece.size() <= postern::message::DataReader::kPieceSize,
                         "a piece never outgrows its size");
    if (!step || *step == Step::TooBig) co_return std::nullopt;
    msg += piece;
    if (*step == Step::End) co_return msg;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  if (size < 6) return 0;
  const int64_t maxBytes = static_cast<int64_t>(data[0]) << 8 | data[1];
  const std::string_view pattern(reinterpret_cast<const char*>(data) + 2, 4);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 6, size - 6);

  fuzz::ChunkedSource source(stream, pattern);
  message::BufferedReader reader(source);
  const auto got = fuzz::RunToEnd(readAll(reader, maxBytes));
  const auto want = reference(stream, maxBytes);
  fuzz::Check(got.has_value() == want.has_value(), "reader and reference agree on success");
  if (!got) return 0;
  fuzz::Check(*got == *want, "reader and reference read the same message");
  fuzz::Check(static_cast<int64_t>(got->size()) <= maxBytes, "a message keeps to the limit");
  return 0;
}
