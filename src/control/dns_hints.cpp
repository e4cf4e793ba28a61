// DNS setup hints; see dns_hints.h. Domains are not checked for syntax and
// duplicates are kept: this only suggests, the operator decides.
#include "control/dns_hints.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "dkim/key.h"

namespace postern::control {

namespace {

// The key records of a domain, and whether one of its keys signs.
bool appendDKIM(std::vector<DNSRecord>& out, const std::string& d,
                const std::vector<DKIMHint>& keys) {
  // Stays false unless at least one key is readable and neither retired nor pending. The caller
  // chooses the DMARC policy from this result, so a domain with only retired or pending keys is
  // not treated as signing.
  bool signs = false;
  for (const auto& key : keys) {
    const std::string name = key.Selector + "._domainkey." + d;
    // Without a readable record there is no value to publish, so the key becomes a note, and it is
    // skipped before the signing test below.
    if (key.Record.empty()) {
      out.push_back({"note", name, "The key file cannot be read: " + key.Error,
                     "Restore the file, or make a new key for this domain."});
      continue;
    }
    if (!key.Retired && !key.Pending) signs = true;
    out.push_back(DKIMKeyRecord(d, key));
  }
  return signs;
}

}  // namespace

// The domain is trimmed and lower-cased here as well, so a caller passing it as typed gets the
// same name and value as the hints list. The three returns differ only in their explanation.
// Retired is tested first, so a key with both flags set is described as retired.
DNSRecord DKIMKeyRecord(std::string_view domain, const DKIMHint& key) {
  const std::string d = base::ToLower(base::TrimSpace(domain));
  const std::string name = key.Selector + "._domainkey." + d;
  if (key.Retired) {
    return {"TXT", name, dkim::TXTZoneText(key.Record),
            "Retired DKIM key: keep it published until the mail signed with it has "
            "arrived (a few days), then remove it here and at your DNS provider."};
  }
  const std::string alg = key.Algorithm == "ed25519" ? "ed25519-sha256" : "rsa-sha256";
  if (key.Pending) {
    return {"TXT", name, dkim::TXTZoneText(key.Record),
            "New DKIM key (" + alg + ", selector " + key.Selector +
                "), pending: publish this record, then activate the key on the Domains page; "
                "the current key signs until then."};
  }
  return {"TXT", name, dkim::TXTZoneText(key.Record),
          "DKIM public key (" + alg + ", selector " + key.Selector +
              "): receivers check the signatures of mail from @" + d + " with it."};
}

std::vector<DNSRecord> BootstrapDNSRecords(std::string_view hostname,
                                           const std::vector<std::string>& domains,
                                           const DKIMHints& dkim) {
  // One final dot is dropped because the MX value below adds its own: "mail.test." becomes
  // "mail.test" and is printed as "10 mail.test.", not with two dots.
  std::string_view host = hostname;
  if (host.ends_with('.')) host.remove_suffix(1);
  host = base::TrimSpace(host);
  if (host.empty()) return {};
  const std::string h(host);

  std::vector<DNSRecord> out;
  // The note carries the host as its name, which is how the DNS check tells it from the notes
  // about unreadable keys.
  out.push_back({"note", h, "Set A and AAAA records for this hostname to this server's public IPs.",
                 "Receivers and ACME need forward DNS to match your TLS and rDNS story."});
  for (const auto& raw : domains) {
    // DKIMHints is keyed by lower-cased domain, so the lookup below would miss a domain typed in
    // capitals without this step.
    const std::string d = base::ToLower(base::TrimSpace(raw));
    if (d.empty()) continue;
    out.push_back({"MX", d, "10 " + h + ".", "Tells the Internet where to deliver mail for @" + d + "."});
    out.push_back({"TXT", d, "v=spf1 mx -all",
                   "Authorizes this MX to send on behalf of the domain (tight example; tune for "
                   "your outbound paths)."});
    const auto keys = dkim.find(d);
    if (keys == dkim.end()) {
      out.push_back({"TXT", "_dmarc." + d, "v=DMARC1; p=none; rua=mailto:postmaster@" + d,
                     "Start in monitoring mode; tighten policy after you sign outbound mail (DKIM "
                     "not built into this server yet)."});
      continue;
    }
    // Key records are gathered apart because the DMARC record precedes them in the list, yet its
    // policy depends on what appendDKIM finds out about them.
    std::vector<DNSRecord> keyRecords;
    if (appendDKIM(keyRecords, d, keys->second)) {
      out.push_back({"TXT", "_dmarc." + d, "v=DMARC1; p=quarantine; rua=mailto:postmaster@" + d,
                     "Outbound mail from this domain is signed (DKIM): receivers may quarantine "
                     "mail that fails DMARC. Stay at p=none for a while first if other services "
                     "also send as this domain."});
    } else {
      out.push_back({"TXT", "_dmarc." + d, "v=DMARC1; p=none; rua=mailto:postmaster@" + d,
                     "Start in monitoring mode; tighten policy once a DKIM key signs outbound "
                     "mail."});
    }
    out.insert(out.end(), keyRecords.begin(), keyRecords.end());
  }
  // The name is text for the reader, not a DNS name; the check finds the reverse entry by its kind
  // and works from the host's addresses.
  out.push_back({"PTR", "(at your VPS provider)", h,
                 "Reverse DNS should resolve to the same name you advertise in SMTP/TLS. On "
                 "Hetzner, set via console/API or Terraform hcloud_rdns."});
  return out;
}

}  // namespace postern::control
