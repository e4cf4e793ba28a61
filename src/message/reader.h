// The buffered reader every SMTP session reads through: one fixed 4096-byte
// buffer over an asynchronous byte source (plain TCP or TLS). Lines are read
// with a caller-given cap, or the buffered bytes are looked at and taken in
// place (DATA), so a client can never make us hold more than the cap in
// memory. Errors are values; the end of input is the sentinel ErrEOF.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace postern::message {

// The end of input ("EOF"), compared by identity.
extern const base::Error ErrEOF;

// Where the reader's bytes come from. ReadSome reads at least one byte into
// buf, or fails (ErrEOF at the end of input).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
};

class BufferedReader {
 public:
  static constexpr std::size_t kSize = 4096;

  explicit BufferedReader(ByteSource& src);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Appends to line the bytes up to and including the next "\n", but at most
  // max bytes. Success with line not ending in "\n" means max was reached
  // first. On an error the bytes read so far stay appended.
  boost::asio::awaitable<base::Status> ReadLine(std::string& line, std::size_t max);

  // The bytes received but not yet handed out, reading from the source
  // first when there are none (so never empty on success). They stay
  // buffered until Consume takes them.
  boost::asio::awaitable<base::Result<std::span<const char>>> Peek();
  // Hands out the first n bytes of what Peek showed.
  void Consume(std::size_t n) { start_ += n; }

  // Bytes received but not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  ByteSource& src_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace postern::message
