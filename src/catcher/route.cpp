// The exchangers through the outbound client's own look-up, so the catcher
// shows exactly the order and refusals (null MX, no such domain) that a
// real delivery would meet.
#include "catcher/route.h"

#include <algorithm>

#include "base/quote.h"
#include "deliver/client.h"

namespace postern::catcher {

boost::asio::awaitable<std::vector<Exchangers>> LookupExchangers(
    const Entry& e, std::shared_ptr<deliver::Resolver> dns, base::Duration timeout) {
  std::vector<Exchangers> out;
  deliver::Client client;
  client.DNS = std::move(dns);
  client.Timeout = timeout;
  for (const auto& c : e.Copies) {
    if (c.Inbox != kOutbound) continue;
    const auto at = c.Recipient.rfind('@');
    if (at == std::string::npos) continue;
    const std::string domain = base::ToLower(c.Recipient.substr(at + 1));
    const auto same = [&](const Exchangers& x) { return x.Domain == domain; };
    if (std::any_of(out.begin(), out.end(), same)) continue;
    Exchangers x{domain, {}, {}};
    auto hosts = co_await client.LookupMXHosts(domain);
    if (hosts) {
      x.Hosts = std::move(*hosts);
    } else {
      x.Problem = hosts.error().Detail;
    }
    out.push_back(std::move(x));
  }
  co_return out;
}

}  // namespace postern::catcher
