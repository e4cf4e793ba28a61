// Everything that leaves the system goes through one Sender, chosen by the
// engine for the active configuration: Production (real SMTP) or Dev (the
// fake outbox). Senders hold no mutable state and are shared by every
// delivery task. Arguments are borrowed for the duration of the co_await.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "deliver/body.h"
#include "deliver/result.h"

namespace postern::outbound {

class Sender {
 public:
  virtual ~Sender() = default;

  // Sends body to the one address `to` with envelope sender mailFrom. note
  // is a free-form label for logs and the outbox ("<queue id>:forward").
  // dkimDomain, when not empty, is the domain whose DKIM keys sign this copy
  // (the record's dkim_domain); a sender that delivers nowhere ignores it.
  virtual boost::asio::awaitable<deliver::Result> Forward(
      std::string_view hostname, std::string_view mailFrom, std::string_view to,
      const deliver::Body& body, std::string_view note,
      std::string_view dkimDomain = {}) const = 0;

  // The same for a message held in memory.
  boost::asio::awaitable<deliver::Result> Forward(std::string_view hostname,
                                                  std::string_view mailFrom, std::string_view to,
                                                  std::string_view raw, std::string_view note,
                                                  std::string_view dkimDomain = {}) const {
    const deliver::Body body = deliver::Body::Memory(raw);
    co_return co_await Forward(hostname, mailFrom, to, body, note, dkimDomain);
  }
};

}  // namespace postern::outbound
