// DNS setup hints: the records an operator should publish for this server's
// host name and hosted domains, each with a short explanation, and for a
// domain with DKIM keys the key records. Pure: looks nothing up, reads no
// configuration of its own, cannot fail (ReadDKIMHints, which reads the key
// files, is the one exception and says so).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace postern::config {
struct Root;
}

namespace postern::control {

struct DNSRecord {
  std::string Kind;  // "MX", "TXT", "PTR", or "note" for an instruction
  std::string Name;
  std::string Value;
  std::string Purpose;
};

// One DKIM key of a domain as the hints show it.
struct DKIMHint {
  std::string Selector;
  std::string Algorithm;  // "rsa" or "ed25519"
  bool Retired = false;
  std::string Record;  // "v=DKIM1; k=...; p=..."; empty when the key could not be read
  std::string Error;   // why it could not
  bool Pending = false;  // made, not yet activated: signs nothing
};
// By lower-cased domain; a domain without keys has no entry.
using DKIMHints = std::map<std::string, std::vector<DKIMHint>, std::less<>>;

// A note about the host's address records, MX, SPF and DMARC records per
// domain in the order given, then the reverse entry. A blank host gives no
// records at all. A domain with DKIM keys in dkim also gets one TXT record
// per key after its DMARC record (long keys as several 255-byte strings),
// and, when one of its keys signs, a DMARC record asking for quarantine;
// without keys the list is what it always was.
std::vector<DNSRecord> BootstrapDNSRecords(std::string_view hostname,
                                           const std::vector<std::string>& domains,
                                           const DKIMHints& dkim = {});

// The TXT record of one key of domain d, as the hints list it (long keys as
// several 255-byte strings); what the DNS check compares and what an
// activation waits for. Needs key.Record.
DNSRecord DKIMKeyRecord(std::string_view domain, const DKIMHint& key);

// The keys root's domains name, with the public half of each read from its
// key file (blocking: call it from the blocking pool). A key that cannot be
// read is listed with its error. Empty when no domain has keys, and then
// nothing is read.
DKIMHints ReadDKIMHints(const config::Root& root);

}  // namespace postern::control
