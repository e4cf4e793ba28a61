// The LMTP client (RFC 2033) that hands mailbox copies to a local delivery
// agent such as Dovecot: one transaction per message for all its mailboxes,
// and after the data one reply per accepted recipient, each mapped to that
// recipient's own outcome. One deadline covers the whole transaction. A
// Client holds no mutable state; never throws: every outcome is a Result
// per recipient with exactly one flag set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "deliver/body.h"
#include "deliver/result.h"

namespace postern::deliver {

// Where the peer listens: a Unix socket, or a host (name or address) and port.
struct LMTPPeer {
  std::string SocketPath;
  std::string Host;
  uint16_t Port = 0;
};

struct LMTPClient {
  LMTPPeer Peer;
  // The name sent with LHLO.
  std::string Hostname;
  // The deadline of one whole transaction; zero or less: two minutes.
  base::Duration Timeout{0};

  // One transaction for rcpts (mailbox addresses): an answer per recipient,
  // in their order. The message is body, sent as it is (the peer adds its
  // own trace lines). All must stay alive until the awaitable completes.
  boost::asio::awaitable<std::vector<Result>> Deliver(std::string_view mailFrom,
                                                      const std::vector<std::string>& rcpts,
                                                      const Body& body) const;
};

// ---- the pure side, exposed for tests --------------------------------------

// A recipient's outcome from the reply that decided it (its RCPT reply when
// refused there, else its reply after the data): 2xx done, 5xx refused for
// good (a full mailbox, 552, too: for this recipient only), anything else
// (4xx, no code) to be tried again. The peer's line is the Reply.
Result lmtpRecipientResult(std::string_view rcpt, std::string_view reply);

// The same outcome for every recipient when the transaction failed as a
// whole: a reply (greeting, LHLO, MAIL, DATA) that refused the message, or
// none (reply empty) where the connection failed with why.
Result lmtpTransactionResult(std::string_view why, std::string_view reply);

}  // namespace postern::deliver
