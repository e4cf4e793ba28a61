// Reading the message a client sends after DATA: CR LF framed lines, dot
// unstuffing, the "." terminator, and the size limit, which is enforced
// while a line is still arriving so memory never grows past the limit.
// Failures are error values whose texts the session logs.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "message/reader.h"

namespace postern::message {

// Reads the message up to the "." line and returns it with every line ending
// in CR LF. Errors: "message exceeds max size %d", "line must end with CRLF
// in DATA", "unexpected EOF in DATA", ErrEOF, or the reader's own error.
boost::asio::awaitable<base::Result<std::string>> ReadDATA(BufferedReader& reader,
                                                           int64_t maxBytes);

// One line of DATA without its CR LF (same errors, bar the size limit).
boost::asio::awaitable<base::Result<std::string>> readSMTPCommandLine(BufferedReader& reader);

}  // namespace postern::message
