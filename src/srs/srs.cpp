// SRS0 and SRS1 rewriting and their reversal; see srs.h. The hash is
// HMAC-SHA256 over the fields, lower-cased, so an address whose case was
// folded on the way still checks; it is compared in constant time. The
// address itself keeps the case it arrived with.
#include "srs/srs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

#include "base/quote.h"

namespace postern::srs {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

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

// The first kHashLength base32 characters of the keyed hash of data,
// lower-cased.
std::string hash(const std::string& secret, std::string_view data) {
  const std::string text = base::ToLower(data);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(),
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

// SRS0: "TT=domain=local". SRS1: "1=domain=rest"; its first "=" comes
// one character earlier, so no SRS0 hash can pass for an SRS1 one.
std::string hash0(const std::string& secret, std::string_view tt, std::string_view domain,
                  std::string_view local) {
  return hash(secret, std::string(tt) + "=" + std::string(domain) + "=" + std::string(local));
}
std::string hash1(const std::string& secret, std::string_view domain, std::string_view rest) {
  return hash(secret, "1=" + std::string(domain) + "=" + std::string(rest));
}

bool hashMatches(const std::string& want, std::string_view given) {
  const std::string got = base::ToUpper(given);
  return !want.empty() && want.size() == got.size() &&
         CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
}

struct Parts {
  std::string_view local, domain;
};

// Local part and domain at the last "@" (a quoted local part may hold
// one); empty parts when either is missing.
Parts split(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return {address.substr(0, at), address.substr(at + 1)};
}

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (RFC 6531)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i + 1] == '.' : !isAtext(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

// The text of a local part: a quoted string's content with its quoted
// pairs resolved, a dot-atom as it is; nullopt for a malformed quoted
// string.
std::optional<std::string> localText(std::string_view local) {
  if (local.empty() || local.front() != '"') return std::string(local);
  if (local.size() < 2 || local.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < local.size(); ++i) {
    char c = local[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= local.size()) return std::nullopt;  // escapes the closing quote
      c = local[++i];
    }
    out += c;
  }
  return out;
}

// A local part's text written the way SMTP takes it: a dot-atom bare,
// anything else as a quoted string with '"' and '\' escaped.
std::string localPart(std::string_view text) {
  if (isDotAtom(text)) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whether text starts with "SRS0" or "SRS1" (any case) and a separator;
// other forwarders may use "+" or "-" where we write "=".
bool hasTag(std::string_view text, char digit) {
  return text.size() > 5 && base::HasPrefixFold(text, "srs") && text[3] == digit &&
         (text[4] == '=' || text[4] == '+' || text[4] == '-');
}

// The first two "="-separated fields of an SRS1 text after its tag and
// separator, and the rest: hash, first forwarder's domain, and what came
// after "SRS0" in that forwarder's address (its separator first).
struct SRS1Fields {
  std::string_view hash, domain, rest;
};
std::optional<SRS1Fields> srs1Fields(std::string_view text) {
  std::string_view s = text.substr(5);
  const std::size_t a = s.find('=');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = s.find('=', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  SRS1Fields f{s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
  if (f.hash.empty() || f.domain.empty() || f.rest.empty()) return std::nullopt;
  return f;
}

// The age in days of a base32 TT on day; nullopt when tt is not one.
std::optional<int64_t> ageOf(std::string_view tt, int64_t day) {
  if (tt.size() != 2) return std::nullopt;
  const int hi = base32Value(tt[0]), lo = base32Value(tt[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  const int64_t stamped = (int64_t{hi} << 5) | lo;
  const int64_t today = ((day % kTimestampModulus) + kTimestampModulus) % kTimestampModulus;
  return ((today - stamped) % kTimestampModulus + kTimestampModulus) % kTimestampModulus;
}

Reversed reverse0(std::string_view text, const Options& opts, int64_t day) {
  // HHH=TT=domain=local; the local part may hold "=" itself, the rest not.
  std::string_view rest = text.substr(5);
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
  if (!hashMatches(hash0(opts.Secret, tt, domain, local), given)) return {Verdict::Forged, {}};
  const auto age = ageOf(tt, day);
  if (!age) return {Verdict::Forged, {}};
  if (*age > kMaxAgeDays) return {Verdict::Expired, {}};
  return {Verdict::Valid, localPart(local) + "@" + base::ToLower(domain)};
}

Reversed reverse1(std::string_view text, const Options& opts, int64_t day) {
  const auto f = srs1Fields(text);
  if (!f || f->hash.size() != kHashLength || f->domain.find('=') != std::string_view::npos) {
    return {Verdict::Forged, {}};
  }
  if (!hashMatches(hash1(opts.Secret, f->domain, f->rest), f->hash)) return {Verdict::Forged, {}};
  // The first forwarder's TT is covered by our hash: an old one is refused
  // here already. Its own hash is the first forwarder's to check.
  const std::string_view inner = f->rest.substr(1);
  const std::size_t eq = inner.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view tail = inner.substr(eq + 1);
    if (const auto age = ageOf(tail.substr(0, tail.find('=')), day); age && *age > kMaxAgeDays) {
      return {Verdict::Expired, {}};
    }
  }
  return {Verdict::Valid,
          localPart("SRS0" + std::string(f->rest)) + "@" + base::ToLower(f->domain)};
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
  const auto text = localText(p.local);
  if (!text || text->empty()) return std::string(sender);  // not an address we could name again
  // Already rewritten by a forwarder before us: SRS1 naming that first
  // forwarder, not an SRS0 around an SRS0, which would outgrow the 64
  // octets of a local part with each hop. A bounce goes back to the first
  // forwarder, which alone can check its SRS0.
  std::string local;
  if (hasTag(*text, '0')) {
    const std::string_view rest = std::string_view(*text).substr(4);
    local = "SRS1=" + hash1(opts.Secret, p.domain, rest) + "=" + std::string(p.domain) + "=" +
            std::string(rest);
  } else if (const auto f = hasTag(*text, '1') ? srs1Fields(*text) : std::nullopt;
             f && f->domain.find('=') == std::string_view::npos) {
    local = "SRS1=" + hash1(opts.Secret, f->domain, f->rest) + "=" + std::string(f->domain) +
            "=" + std::string(f->rest);
  } else {
    const std::string tt = timestamp(day);
    local = "SRS0=" + hash0(opts.Secret, tt, p.domain, *text) + "=" + tt + "=" +
            std::string(p.domain) + "=" + *text;
  }
  return localPart(local) + "@" + opts.Domain;
}

Reversed Reverse(std::string_view address, const Options& opts, int64_t day) {
  const Parts p = split(base::TrimSpace(address));
  if (p.local.empty() || opts.Domain.empty() || !base::EqualFold(p.domain, opts.Domain)) {
    return {};
  }
  const auto text = localText(p.local);
  if (!text) return {};
  if (base::HasPrefixFold(*text, "srs0=")) return reverse0(*text, opts, day);
  if (base::HasPrefixFold(*text, "srs1=")) return reverse1(*text, opts, day);
  return {};
}

}  // namespace postern::srs
