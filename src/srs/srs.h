// Sender rewriting for forwarded mail: a forwarded copy leaves with an SRS0
// (or, when it was forwarded before, SRS1) envelope sender on our own domain, so the receiving side's SPF check
// looks at us, and a bounce to that address can be traced back to the
// original sender. Pure functions over text and a day number; the secret
// never appears in what they return. Nothing here fails loudly: Reverse
// answers with a verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace postern::srs {

// What the rewriting needs: the domain the SRS0 addresses live on and the
// secret the hash is keyed with.
struct Options {
  std::string Domain;  // lower-case, no "@"
  std::string Secret;
};

// An SRS0 address is honoured for this many days after it was made.
inline constexpr int64_t kMaxAgeDays = 21;
// The timestamp is the day number modulo this (two base32 characters).
inline constexpr int64_t kTimestampModulus = 1024;
// Characters of base32 hash in an address: 40 bits of HMAC-SHA256.
inline constexpr std::size_t kHashLength = 8;

// Days since the Unix epoch of a Unix time in seconds.
int64_t DayNumber(int64_t unixSeconds);

// "SRS0=HHH=TT=domain=local@<opts.Domain>" for sender on day. A sender
// another forwarder already rewrote (SRS0 or SRS1 on its domain) becomes
// "SRS1=HHH=first-forwarder==HHH=TT=domain=local@<opts.Domain>", the first
// forwarder's SRS0 kept as it is, so the address does not grow with each
// hop. A quoted local part ("john doe"@x) is taken by its text, and the
// whole new local part is then quoted, so the address stays valid. The
// null sender, an address without a local part or domain (or with "=" in
// its domain, or a malformed quoted string), and an address that is
// already on the SRS domain are returned unchanged: there is nothing to
// rewrite, or a bounce would come back to us anyway.
std::string Forward(std::string_view sender, const Options& opts, int64_t day);

enum class Verdict {
  NotSRS,   // not an SRS0 or SRS1 address on the SRS domain: route it as any address
  Valid,    // a bounce to one of ours: Address is where it goes back to
  Forged,   // on the SRS domain and shaped like SRS0 or SRS1, but the hash does not match
  Expired,  // genuine, but older than kMaxAgeDays
};

struct Reversed {
  Verdict verdict = Verdict::NotSRS;
  // Only when Valid: for SRS0 the original sender, for SRS1 the first
  // forwarder's SRS0 address. The local part keeps the case the address
  // carries (quoted again when it needs it), the domain is lower-cased.
  std::string address;
};

// Takes an address apart again. Letter case does not matter to the check
// (mail systems on the way may fold it), which is why the hash and the
// timestamp are base32; an SRS1 is as old as the SRS0 inside it.
Reversed Reverse(std::string_view address, const Options& opts, int64_t day);

}  // namespace postern::srs
