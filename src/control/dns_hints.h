// DNS setup hints: the records an operator should publish for this server's
// host name and hosted domains, each with a short explanation. Pure: looks
// nothing up, reads no configuration, cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::control {

struct DNSRecord {
  std::string Kind;  // "MX", "TXT", "PTR", or "note" for an instruction
  std::string Name;
  std::string Value;
  std::string Purpose;
};

// A note about the host's address records, MX, SPF and DMARC records per
// domain in the order given, then the reverse entry. A blank host gives no
// records at all.
std::vector<DNSRecord> BootstrapDNSRecords(std::string_view hostname,
                                           const std::vector<std::string>& domains);

}  // namespace postern::control
