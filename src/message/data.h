// Reading the message a client sends after DATA, piece by piece: CR LF
// framed lines, dot unstuffing, the "." terminator and the size limit,
// which holds while a line is still arriving. Unstuffed bytes collect in a
// buffer the caller owns and empties every kPieceSize bytes, so a message
// of any size costs that buffer and the line reader's, never its own size.
// Failures are error values whose texts the session logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "message/reader.h"

namespace postern::message {

class DataReader {
 public:
  // One trip to the blocking pool per piece: 64 KiB makes a 100 KiB
  // message cost one trip more than a small one (32 KiB cost three, and a
  // tenth more CPU per message), while a session in DATA costs about
  // 90 KiB in all, 2000 of them under 200 MiB.
  static constexpr std::size_t kPieceSize = 64 * 1024;

  enum class Step {
    Piece,   // piece holds kPieceSize bytes: store them; the next call empties it
    End,     // the "." line came; piece holds the message's last bytes
    TooBig,  // the stored form would pass the limit; piece is to be dropped
  };

  // in and piece must outlive the reader; piece is appended to.
  DataReader(BufferedReader& in, int64_t maxBytes, std::string& piece);

  // Reads on until one of the steps. Errors: "line must end with CRLF in
  // DATA", "unexpected EOF in DATA" (the input ends inside a line), ErrEOF
  // (it ends between lines), or the source's own error unchanged. After
  // TooBig and after an error, the unread rest of the message stays unread.
  boost::asio::awaitable<base::Result<Step>> Next();

  // After TooBig: reads and drops the rest of the message up to its "."
  // line, keeping nothing, with the same framing errors as Next.
  boost::asio::awaitable<base::Status> Skip();

  // What a message that passed the limit is told: "message exceeds max size %d".
  base::Error TooBigError() const;

 private:
  // keep: collect and count (Next); otherwise only find the end (Skip).
  boost::asio::awaitable<base::Result<Step>> read(bool keep);
  std::size_t lineCap() const;

  BufferedReader& in_;
  const int64_t max_;
  std::string& piece_;
  int64_t count_ = 0;         // stored bytes of the whole lines so far
  std::size_t lineRaw_ = 0;   // bytes of the current line taken so far, a leading dot included
  std::size_t cap_ = 0;       // most bytes the current line may have without its end
  bool dotFirst_ = false;     // the current line began with "."
  bool lastCR_ = false;       // the last byte taken of the current line was CR
  bool heldCR_ = false;       // the line so far is ".\r": stored only once it is no terminator
};

}  // namespace postern::message
