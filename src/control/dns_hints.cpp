// DNS setup hints; see dns_hints.h. Domains are not checked for syntax and
// duplicates are kept: this only suggests, the operator decides.
#include "control/dns_hints.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace postern::control {

std::vector<DNSRecord> BootstrapDNSRecords(std::string_view hostname,
                                           const std::vector<std::string>& domains) {
  std::string_view host = hostname;
  if (host.ends_with('.')) host.remove_suffix(1);
  host = base::TrimSpace(host);
  if (host.empty()) return {};
  const std::string h(host);

  std::vector<DNSRecord> out;
  out.push_back({"note", h, "Set A and AAAA records for this hostname to this server's public IPs.",
                 "Receivers and ACME need forward DNS to match your TLS and rDNS story."});
  for (const auto& raw : domains) {
    const std::string d = base::ToLower(base::TrimSpace(raw));
    if (d.empty()) continue;
    out.push_back({"MX", d, "10 " + h + ".", "Tells the Internet where to deliver mail for @" + d + "."});
    out.push_back({"TXT", d, "v=spf1 mx -all",
                   "Authorizes this MX to send on behalf of the domain (tight example; tune for "
                   "your outbound paths)."});
    out.push_back({"TXT", "_dmarc." + d, "v=DMARC1; p=none; rua=mailto:postmaster@" + d,
                   "Start in monitoring mode; tighten policy after you sign outbound mail (DKIM "
                   "not built into this server yet)."});
  }
  out.push_back({"PTR", "(at your VPS provider)", h,
                 "Reverse DNS should resolve to the same name you advertise in SMTP/TLS. On "
                 "Hetzner, set via console/API or Terraform hcloud_rdns."});
  return out;
}

}  // namespace postern::control
