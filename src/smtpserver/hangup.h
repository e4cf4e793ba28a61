// Ending a connection on our side without losing the last reply. Closing a
// socket that still holds unread input makes the kernel send a reset, which
// can discard the reply before the client has read it; so the sending side
// is shut down first (the client sees the reply, then the end of stream)
// and what the client still sends is read and dropped, within a time and
// byte budget, before the close. Never fails; the socket is closed after.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace postern::smtpserver {

// The most a drain reads before closing anyway.
inline constexpr std::size_t kMaxDrainBytes = 1 << 20;

// Shuts down the sending side, drains for at most `time`, closes.
boost::asio::awaitable<void> DrainAndClose(boost::asio::ip::tcp::socket& sock,
                                           std::chrono::milliseconds time);

// Writes reply (a whole line with CR LF) to a connection we will not serve,
// within `time`, then DrainAndClose. The socket is owned here.
boost::asio::awaitable<void> RefuseAndClose(boost::asio::ip::tcp::socket sock, std::string reply,
                                            std::chrono::milliseconds time);

}  // namespace postern::smtpserver
