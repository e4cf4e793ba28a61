// The DNS questions outbound delivery asks (the MX records of a domain and
// the addresses of an exchanger) and those the DNS check of the console and
// the API asks (TXT, A, AAAA, PTR). An interface, so tests can answer from a
// table; the production resolver is c-ares driven by the network thread and
// never blocks it. An MX answer is classified here: records (none at all for
// a name without MX data), a domain that does not exist (ErrDomainNotFound),
// or a failure that may pass (server failure, refusal, time-out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/time.h"

namespace postern::deliver {

// One MX record as published; Host may end in "." and is "." (or empty) for
// a null MX.
struct MXRecord {
  std::string Host;
  uint16_t Preference = 0;

  friend bool operator==(const MXRecord&, const MXRecord&) = default;
};

// The domain does not exist (NXDOMAIN): "domain not found". MX lookups wrap
// it; compare by identity.
extern const base::Error ErrDomainNotFound;

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The MX records of domain, in no particular order; an empty list when
  // the name has no MX data (or an answer holds no usable record). Errors
  // read "lookup MX for <domain>: <reason>" and wrap ErrDomainNotFound when
  // the domain does not exist; every other error may pass.
  virtual boost::asio::awaitable<base::Result<std::vector<MXRecord>>> LookupMX(
      std::string domain, base::Duration timeout) = 0;

  // The IPv4 and IPv6 addresses of host, in the order to try them.
  virtual boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupHost(
      std::string host, base::Duration timeout) = 0;

  // The questions of the DNS check, answered like LookupMX: an empty list
  // for a name without such data, ErrDomainNotFound (wrapped) for one that
  // does not exist, any other error for a failure that may pass. A resolver
  // that cannot ask them says so in its error (the default).
  // TXT records, each record's strings joined as one text.
  virtual boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string name, base::Duration timeout);
  // The A (v6 false) or AAAA (v6 true) records of host, no more.
  virtual boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>>
  LookupAddresses(std::string host, bool v6, base::Duration timeout);
  // The names the reverse zone gives for addr (PTR records).
  virtual boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupPTR(
      boost::asio::ip::address addr, base::Duration timeout);
};

// The production resolver: c-ares on executor ex, whose single thread must be
// the only one that calls it. servers empty means the system configuration
// (/etc/resolv.conf); otherwise a list like "127.0.0.1:5353,[::1]:53".
// Setting up the channel happens at the first question; a failure there is
// reported as that question's error.
std::shared_ptr<Resolver> NewAresResolver(boost::asio::any_io_executor ex,
                                          std::string servers = {});

}  // namespace postern::deliver
