// The verdicts; see dns_judge.h. Comparisons are as lenient as DNS itself:
// names without regard to case or a final dot, SPF without regard to
// spacing, DMARC and DKIM tag by tag (DKIM by its key), so that a record
// published in another but equal spelling still counts as published.
#include "control/dns_judge.h"

#include <algorithm>
#include <set>

#include "base/quote.h"
#include "config/config.h"
#include "deliver/resolver.h"

namespace postern::control {

using Address = boost::asio::ip::address;

namespace {

// Both sides of a name comparison, and the names used as question keys, go through this:
// "Mail.Test." and "mail.test" both give "mail.test". QuestionsFor and JudgeRecords must keep
// using the same form, or answers would not be found under their questions.
std::string canonicalName(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  while (n.ends_with('.')) n.pop_back();
  return n;
}

// The kind alone is not enough, since an unreadable DKIM key is also listed as a note, under its
// selector's name.
bool isHostNote(const DNSRecord& r, std::string_view host) {
  return r.Kind == "note" && canonicalName(r.Name) == canonicalName(host);
}

bool notFound(const base::Error& err) { return err.Is(deliver::ErrDomainNotFound); }

// The texts of an answer; nullopt (with why set) when it could not be had.
std::optional<std::vector<std::string>> texts(const Answers& answers, const Question& q,
                                              std::string& why) {
  const auto it = answers.find(q);
  if (it == answers.end()) {
    why = "not asked";
    return std::nullopt;
  }
  if (it->second) return *it->second;
  // A name that does not exist is a definite answer, so it becomes an empty list and can be judged
  // missing. Other errors leave the question open and lead to an unchecked verdict.
  if (notFound(it->second.error())) return std::vector<std::string>{};
  why = it->second.error().Message();
  return std::nullopt;
}

// A TXT value as a zone file writes it ("a" "b") back to its text.
std::string unquoted(std::string_view value) {
  // Text that does not start with a quote is returned trimmed but otherwise untouched. In quoted
  // text only what lies inside the quotes is kept, so the blank between two strings vanishes and
  // "abc" "def" gives abcdef, joined as the DNS strings of one record are.
  value = base::TrimSpace(value);
  if (!value.starts_with('"')) return std::string(value);
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      inside = !inside;
    } else if (inside && c == '\\' && i + 1 < value.size()) {
      // A backslash makes the next character literal, so an escaped quote does not end the string.
      out += value[++i];
    } else if (inside) {
      out += c;
    }
  }
  return out;
}

// "k=v; k2=v2" as a map, tags lower-cased, values trimmed.
std::map<std::string, std::string> tags(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Each round moves past one semicolon, and the last sets pos to size + 1, which ends the loop. A
  // piece without "=" is ignored, so a final semicolon adds nothing: "p=none;" gives just p. When
  // a tag is repeated, the later value wins.
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) semi = text.size();
    const std::string_view tag = text.substr(pos, semi - pos);
    const size_t eq = tag.find('=');
    if (eq != std::string_view::npos) {
      out[base::ToLower(base::TrimSpace(tag.substr(0, eq)))] =
          std::string(base::TrimSpace(tag.substr(eq + 1)));
    }
    pos = semi + 1;
  }
  return out;
}

std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (!base::IsSpace(c)) out += c;
  }
  return out;
}

// A run of blanks is only remembered, then written as one space before the next visible character,
// so "v=spf1   MX  -all" becomes "v=spf1 mx -all".
std::string collapsed(std::string_view s) {
  std::string out;
  bool blank = false;
  for (const char c : base::TrimSpace(s)) {
    if (base::IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return base::ToLower(out);
}

enum class TXTKind { SPF, DMARC, DKIM };

// The kind is read from the name, as all three are plain TXT records. Whatever is neither a DMARC
// nor a DKIM name counts as SPF, which fits the hints, where the SPF record sits at the domain
// itself.
TXTKind txtKind(const DNSRecord& r) {
  const std::string name = canonicalName(r.Name);
  if (name.starts_with("_dmarc.")) return TXTKind::DMARC;
  if (name.find("._domainkey.") != std::string::npos) return TXTKind::DKIM;
  return TXTKind::SPF;
}

// Whether a TXT text is of the kind the record is about (a domain has
// other TXT records: verification tokens and the like). An SPF record is
// "v=spf1" alone or followed by a blank: "v=spf10" is some other text.
bool ofKind(TXTKind kind, std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  switch (kind) {
    case TXTKind::SPF:
      // Index 6 is the character right after "v=spf1". It exists here, because a text of exactly
      // that length was already accepted by the first comparison.
      return lower == "v=spf1" || (lower.starts_with("v=spf1") && base::IsSpace(lower[6]));
    case TXTKind::DMARC: return lower.starts_with("v=dmarc1");
    case TXTKind::DKIM: return true;  // v=DKIM1 is optional
  }
  return false;
}

bool sameTXT(TXTKind kind, std::string_view expected, std::string_view live) {
  switch (kind) {
    case TXTKind::SPF:
      return collapsed(expected) == collapsed(live);
    case TXTKind::DMARC: {
      // As maps, the order and spacing of tags do not matter, but an extra or absent tag does: a
      // live record with an added "pct=50" is different.
      auto a = tags(base::ToLower(expected));
      auto b = tags(base::ToLower(live));
      return a == b;
    }
    case TXTKind::DKIM: {
      // Case is kept here, unlike for DMARC, because the base64 key in p is case-sensitive. Only p
      // and k are compared, so other tags may differ freely.
      auto a = tags(expected);
      auto b = tags(live);
      auto k = [](std::map<std::string, std::string>& t) {
        const std::string v = base::ToLower(t["k"]);
        // A record without k means RSA, so "p=X" and "k=rsa; p=X" are equal.
        return v.empty() ? std::string("rsa") : v;
      };
      // An empty p never matches, not even another empty one. Blanks inside the key are dropped
      // first, since long keys may be published with some.
      return !withoutBlanks(a["p"]).empty() && withoutBlanks(a["p"]) == withoutBlanks(b["p"]) &&
             k(a) == k(b);
    }
  }
  return false;
}

LiveRecord unchecked(const DNSRecord& r, std::string why) {
  LiveRecord out;
  out.Expected = r;
  out.Verdict = Verdict::Unchecked;
  out.Error = std::move(why);
  return out;
}

// The host's addresses from the A and AAAA answers; nullopt when neither
// could be had.
std::optional<std::vector<std::string>> hostAddresses(std::string_view host,
                                                      const Answers& answers, std::string& why) {
  const std::string h = canonicalName(host);
  std::string whyA, whyAAAA;
  auto a = texts(answers, {"A", h}, whyA);
  auto aaaa = texts(answers, {"AAAA", h}, whyAAAA);
  // One family answering is enough to go on; when both fail, the reason given is that of the A
  // question.
  if (!a && !aaaa) {
    why = whyA;
    return std::nullopt;
  }
  std::vector<std::string> out;
  if (a) out = *a;
  if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
  return out;
}

}  // namespace

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Published: return "published";
    case Verdict::Missing: return "missing";
    case Verdict::Different: return "different";
    case Verdict::Unchecked: return "unchecked";
  }
  return "unchecked";
}

// The expected value is turned back from zone file form first, because the found texts arrive
// without quotes. For DMARC and DKIM one matching text is enough, even beside others of the same
// kind.
LiveRecord JudgeTXT(const DNSRecord& expected, const std::vector<std::string>& found) {
  const TXTKind kind = txtKind(expected);
  const std::string want = unquoted(expected.Value);
  LiveRecord out;
  out.Expected = expected;
  bool same = false;
  for (const auto& t : found) {
    if (!ofKind(kind, t)) continue;
    out.Live.push_back(t);
    if (sameTXT(kind, want, t)) same = true;
  }
  if (kind == TXTKind::SPF && out.Live.size() >= 2) {
    // The suggested record beside an old one is no better than neither:
    // receivers see a permanent error, not the record we suggest.
    out.Verdict = Verdict::Different;
    out.Error = kTwoSPFRecords;
    return out;
  }
  out.Verdict = same ? Verdict::Published : out.Live.empty() ? Verdict::Missing : Verdict::Different;
  return out;
}

LiveRecord JudgeMX(const DNSRecord& expected, std::string_view host,
                   const std::vector<std::string>& found) {
  LiveRecord out;
  out.Expected = expected;
  out.Live = found;
  // The name is what follows the first space, so "10 mail.test." is compared as "mail.test". The
  // preference is not compared, and further MX hosts beside ours do not change the verdict.
  const bool ours = std::any_of(found.begin(), found.end(), [&](const std::string& line) {
    const size_t sp = line.find(' ');
    return canonicalName(sp == std::string::npos ? line : line.substr(sp + 1)) ==
           canonicalName(host);
  });
  out.Verdict = ours ? Verdict::Published : found.empty() ? Verdict::Missing : Verdict::Different;
  return out;
}

LiveRecord JudgeHost(const DNSRecord& expected, const std::vector<std::string>& addresses,
                     const std::vector<Address>& own) {
  LiveRecord out;
  out.Expected = expected;
  out.Live = addresses;
  if (addresses.empty()) {
    out.Verdict = Verdict::Missing;
  } else if (!own.empty() &&
             std::none_of(own.begin(), own.end(), [&](const Address& a) {
               return std::find(addresses.begin(), addresses.end(), a.to_string()) !=
                      addresses.end();
             })) {
    out.Verdict = Verdict::Different;
    for (const auto& a : own) {
      out.Error += (out.Error.empty() ? "this server listens on " : ", ") + a.to_string();
    }
  } else {
    out.Verdict = Verdict::Published;
  }
  return out;
}

LiveRecord JudgePTR(const DNSRecord& expected, std::string_view host,
                    const std::vector<ReverseEntry>& reverse) {
  LiveRecord out;
  out.Expected = expected;
  // An empty list must be caught here: below, zero matches out of zero entries would count as
  // published.
  if (reverse.empty()) {
    out.Verdict = Verdict::Missing;
    out.Error = "no A or AAAA record for " + std::string(host);
    return out;
  }
  size_t matching = 0, named = 0;
  std::string failed;
  for (const auto& entry : reverse) {
    if (!entry.Names) {
      failed = entry.Why;
      out.Live.push_back(entry.Address + " -> ?");
      continue;
    }
    const auto& names = *entry.Names;
    std::string line = entry.Address + " -> ";
    bool match = false;
    for (size_t i = 0; i < names.size(); ++i) {
      line += (i > 0 ? ", " : "") + names[i];
      if (canonicalName(names[i]) == canonicalName(host)) match = true;
    }
    if (names.empty()) line += "(none)";
    out.Live.push_back(line);
    if (!names.empty()) ++named;
    if (match) ++matching;
  }
  // The order of these tests matters. A full match wins; otherwise one unanswered lookup makes the
  // verdict unchecked, even if another address has a wrong name. With all answered, two addresses
  // of which one points to host and one has no name give named = 1, hence different.
  if (matching == reverse.size()) {
    out.Verdict = Verdict::Published;
  } else if (!failed.empty()) {
    out.Verdict = Verdict::Unchecked;
    out.Error = failed;
  } else {
    out.Verdict = named == 0 ? Verdict::Missing : Verdict::Different;
  }
  return out;
}

std::vector<Question> QuestionsFor(std::string_view host, const std::vector<DNSRecord>& records) {
  // The set drops repeated questions, as the host note and the reverse entry both need the same
  // two address lookups.
  std::set<Question> out;
  const std::string h = canonicalName(host);
  for (const auto& r : records) {
    if (isHostNote(r, host) || r.Kind == "PTR") {
      out.insert({"A", h});
      out.insert({"AAAA", h});
    } else if (r.Kind == "MX") {
      out.insert({"MX", canonicalName(r.Name)});
    } else if (r.Kind == "TXT") {
      out.insert({"TXT", canonicalName(r.Name)});
    }
  }
  return {out.begin(), out.end()};
}

// Call this with the answers to the first round. When no addresses could be had it asks nothing,
// and JudgeRecords reports the reverse entry as unchecked.
std::vector<Question> ReverseQuestions(std::string_view host, const Answers& answers) {
  std::string why;
  auto addrs = hostAddresses(host, answers, why);
  std::vector<Question> out;
  if (!addrs) return out;
  for (const auto& a : *addrs) out.push_back({"PTR", a});
  return out;
}

std::vector<LiveRecord> JudgeRecords(std::string_view host, const std::vector<DNSRecord>& records,
                                     const Answers& answers, const std::vector<Address>& own) {
  std::vector<LiveRecord> out;
  for (const auto& r : records) {
    std::string why;
    if (isHostNote(r, host) || r.Kind == "PTR") {
      auto addrs = hostAddresses(host, answers, why);
      if (!addrs) {
        out.push_back(unchecked(r, why));
      } else if (r.Kind != "PTR") {
        out.push_back(JudgeHost(r, *addrs, own));
      } else {
        std::vector<ReverseEntry> reverse;
        for (const auto& addr : *addrs) {
          ReverseEntry entry{addr, std::nullopt, ""};
          // The key is the address text exactly as ReverseQuestions took it from the same answers,
          // so the two match.
          entry.Names = texts(answers, {"PTR", addr}, entry.Why);
          reverse.push_back(std::move(entry));
        }
        out.push_back(JudgePTR(r, host, reverse));
      }
    } else if (r.Kind == "MX" || r.Kind == "TXT") {
      auto found = texts(answers, {r.Kind, canonicalName(r.Name)}, why);
      if (!found) {
        out.push_back(unchecked(r, why));
      } else {
        out.push_back(r.Kind == "MX" ? JudgeMX(r, host, *found) : JudgeTXT(r, *found));
      }
    } else {
      // Other notes, such as one for an unreadable key, end here, which keeps one verdict per
      // record.
      out.push_back(unchecked(r, "nothing to look up"));
    }
  }
  return out;
}

std::vector<Address> PublicListenAddresses(const config::Config& cfg) {
  std::vector<Address> out;
  for (const std::string& listen :
       {cfg.ListenAddr, cfg.SubmissionListenAddr, cfg.SMTPSListenAddr}) {
    // The last colon separates the port, since an IPv6 address has colons of its own; its brackets
    // are then removed for make_address. Host names, and the empty host of ":25", fail to parse
    // and are skipped.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const Address a = boost::asio::ip::make_address(host, ec);
    if (ec || a.is_unspecified() || a.is_loopback()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> MXTexts(const std::vector<deliver::MXRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string h = r.Host;
    if (!h.ends_with('.')) h += '.';
    out.push_back(std::to_string(r.Preference) + " " + h);
  }
  // The order is that of text, not of preference, so "10 a." comes before "5 b."; it keeps the
  // list steady when DNS returns the records in another order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace postern::control
