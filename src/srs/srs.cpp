// SRS0 rewriting and its reversal; see srs.h. The hash is HMAC-SHA256 over
// the timestamp, the domain and the local part, lower-cased, so an address
// whose case was folded on the way still checks; it is compared in
// constant time.
#include "srs/srs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/quote.h"

namespace postern::srs {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kPrefix = "srs0=";

int base32Value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

std::string timestamp(int64_t day) {
  const int64_t t = ((day % kTimestampModulus) + kTimestampModulus) % kTimestampModulus;
  return {kAlphabet[static_cast<std::size_t>(t >> 5)], kAlphabet[static_cast<std::size_t>(t & 31)]};
}

// The first kHashLength base32 characters of the keyed hash.
std::string hash(const std::string& secret, std::string_view tt, std::string_view domain,
                 std::string_view local) {
  const std::string data = base::ToLower(std::string(tt) + "=" + std::string(domain) + "=" +
                                         std::string(local));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &len) == nullptr) {
    return {};  // matches nothing: Reverse then calls every address forged
  }
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned int i = 0; i < len && out.size() < kHashLength; ++i) {
    bits = (bits << 8) | mac[i];
    held += 8;
    while (held >= 5 && out.size() < kHashLength) {
      held -= 5;
      out += kAlphabet[(bits >> held) & 31];
    }
  }
  return out;
}

struct Parts {
  std::string_view local, domain;
};

// Local part and domain at the last "@"; nullopt-like empty parts when
// either is missing.
Parts split(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return {address.substr(0, at), address.substr(at + 1)};
}

}  // namespace

int64_t DayNumber(int64_t unixSeconds) {
  int64_t day = unixSeconds / 86400;
  if (unixSeconds < 0 && unixSeconds % 86400 != 0) --day;
  return day;
}

std::string Forward(std::string_view sender, const Options& opts, int64_t day) {
  const Parts p = split(sender);
  // A "=" in the domain would move the field boundaries, and the reversal
  // would name another address: no domain has one, so no such sender is
  // rewritten.
  if (p.local.empty() || p.domain.empty() || opts.Domain.empty() ||
      p.domain.find('=') != std::string_view::npos) {
    return std::string(sender);
  }
  if (base::EqualFold(p.domain, opts.Domain)) return std::string(sender);
  const std::string tt = timestamp(day);
  std::string out = "SRS0=";
  out += hash(opts.Secret, tt, p.domain, p.local);
  out.append("=").append(tt).append("=").append(p.domain).append("=").append(p.local);
  out.append("@").append(opts.Domain);
  return out;
}

Reversed Reverse(std::string_view address, const Options& opts, int64_t day) {
  const Parts p = split(base::TrimSpace(address));
  if (p.local.empty() || opts.Domain.empty() || !base::EqualFold(p.domain, opts.Domain) ||
      !base::HasPrefixFold(p.local, kPrefix)) {
    return {};
  }
  // HHH=TT=domain=local; the local part may hold "=" itself, the rest not.
  std::string_view rest = p.local.substr(kPrefix.size());
  std::string_view fields[3];
  for (auto& field : fields) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {Verdict::Forged, {}};
    field = rest.substr(0, eq);
    rest.remove_prefix(eq + 1);
  }
  const std::string_view given = fields[0], tt = fields[1], domain = fields[2], local = rest;
  if (given.size() != kHashLength || tt.size() != 2 || domain.empty() || local.empty()) {
    return {Verdict::Forged, {}};
  }
  const std::string want = hash(opts.Secret, base::ToUpper(tt), domain, local);
  const std::string got = base::ToUpper(given);
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0) {
    return {Verdict::Forged, {}};
  }
  const int hi = base32Value(tt[0]), lo = base32Value(tt[1]);
  if (hi < 0 || lo < 0) return {Verdict::Forged, {}};
  const int64_t stamped = (int64_t{hi} << 5) | lo;
  const int64_t today = ((day % kTimestampModulus) + kTimestampModulus) % kTimestampModulus;
  const int64_t age = ((today - stamped) % kTimestampModulus + kTimestampModulus) %
                      kTimestampModulus;
  if (age > kMaxAgeDays) return {Verdict::Expired, {}};
  return {Verdict::Valid, base::ToLower(std::string(local) + "@" + std::string(domain))};
}

}  // namespace postern::srs
