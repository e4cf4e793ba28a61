// Everything that leaves the system goes through one Sender, chosen by the
// engine for the active configuration: Production (real SMTP) or Dev (the
// fake outbox). Senders hold no mutable state and are shared by every
// delivery task. Arguments are borrowed for the duration of the co_await.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

  // One copy for several addresses at one destination (domain, or the
  // smarthost when there is one), in one transaction where the sender can:
  // an outcome per address, in order. This default sends a copy to each
  // address on its own.
  virtual boost::asio::awaitable<std::vector<deliver::Result>> ForwardGroup(
      std::string_view hostname, std::string_view mailFrom, std::string_view /*domain*/,
      const std::vector<std::string>& to, const deliver::Body& body, std::string_view note,
      std::string_view dkimDomain = {}) const {
    std::vector<deliver::Result> out;
    out.reserve(to.size());
    for (const auto& each : to) {
      out.push_back(co_await Forward(hostname, mailFrom, each, body, note, dkimDomain));
    }
    co_return out;
  }

  // The name of domain's first exchanger, for matching destination limits
  // on it; "" when unknown or when mail does not go to exchangers.
  virtual boost::asio::awaitable<std::string> Exchanger(std::string /*domain*/) const {
    co_return std::string();
  }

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
