// The DNS check; see dns_check.h. Comparisons are as lenient as DNS itself:
// names without regard to case or a final dot, SPF without regard to
// spacing, DMARC and DKIM tag by tag (DKIM by its key), so that a record
// published in another but equal spelling still counts as published.
#include "control/dns_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.h"
#include "config/config.h"
#include "deliver/resolver.h"

namespace postern::control {

namespace asio = boost::asio;
using Address = asio::ip::address;

namespace {

std::string canonicalName(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  while (n.ends_with('.')) n.pop_back();
  return n;
}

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
  if (notFound(it->second.error())) return std::vector<std::string>{};
  why = it->second.error().Message();
  return std::nullopt;
}

// A TXT value as a zone file writes it ("a" "b") back to its text.
std::string unquoted(std::string_view value) {
  value = base::TrimSpace(value);
  if (!value.starts_with('"')) return std::string(value);
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      inside = !inside;
    } else if (inside && c == '\\' && i + 1 < value.size()) {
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

TXTKind txtKind(const DNSRecord& r) {
  const std::string name = canonicalName(r.Name);
  if (name.starts_with("_dmarc.")) return TXTKind::DMARC;
  if (name.find("._domainkey.") != std::string::npos) return TXTKind::DKIM;
  return TXTKind::SPF;
}

// Whether a TXT text is of the kind the record is about (a domain has
// other TXT records: verification tokens and the like).
bool ofKind(TXTKind kind, std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  switch (kind) {
    case TXTKind::SPF: return lower.starts_with("v=spf1");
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
      auto a = tags(base::ToLower(expected));
      auto b = tags(base::ToLower(live));
      return a == b;
    }
    case TXTKind::DKIM: {
      auto a = tags(expected);
      auto b = tags(live);
      auto k = [](std::map<std::string, std::string>& t) {
        const std::string v = base::ToLower(t["k"]);
        return v.empty() ? std::string("rsa") : v;
      };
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
  if (!a && !aaaa) {
    why = whyA;
    return std::nullopt;
  }
  std::vector<std::string> out;
  if (a) out = *a;
  if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
  return out;
}

LiveRecord judgeHost(const DNSRecord& r, std::string_view host, const Answers& answers,
                     const std::vector<Address>& own) {
  std::string why;
  auto addrs = hostAddresses(host, answers, why);
  if (!addrs) return unchecked(r, why);
  LiveRecord out;
  out.Expected = r;
  out.Live = *addrs;
  if (addrs->empty()) {
    out.Verdict = Verdict::Missing;
  } else if (!own.empty() &&
             std::none_of(own.begin(), own.end(), [&](const Address& a) {
               return std::find(addrs->begin(), addrs->end(), a.to_string()) != addrs->end();
             })) {
    out.Verdict = Verdict::Different;
    for (const auto& a : own) out.Error += (out.Error.empty() ? "this server listens on " : ", ") + a.to_string();
  } else {
    out.Verdict = Verdict::Published;
  }
  return out;
}

LiveRecord judgePTR(const DNSRecord& r, std::string_view host, const Answers& answers) {
  std::string why;
  auto addrs = hostAddresses(host, answers, why);
  if (!addrs) return unchecked(r, why);
  LiveRecord out;
  out.Expected = r;
  if (addrs->empty()) {
    out.Verdict = Verdict::Missing;
    out.Error = "no A or AAAA record for " + std::string(host);
    return out;
  }
  size_t matching = 0, named = 0;
  std::string failed;
  for (const auto& addr : *addrs) {
    std::string whyPTR;
    auto names = texts(answers, {"PTR", addr}, whyPTR);
    if (!names) {
      failed = whyPTR;
      out.Live.push_back(addr + " -> ?");
      continue;
    }
    std::string line = addr + " -> ";
    bool match = false;
    for (size_t i = 0; i < names->size(); ++i) {
      line += (i > 0 ? ", " : "") + (*names)[i];
      if (canonicalName((*names)[i]) == canonicalName(host)) match = true;
    }
    if (names->empty()) line += "(none)";
    out.Live.push_back(line);
    if (!names->empty()) ++named;
    if (match) ++matching;
  }
  if (matching == addrs->size()) {
    out.Verdict = Verdict::Published;
  } else if (!failed.empty()) {
    out.Verdict = Verdict::Unchecked;
    out.Error = failed;
  } else {
    out.Verdict = named == 0 ? Verdict::Missing : Verdict::Different;
  }
  return out;
}

LiveRecord judgeMX(const DNSRecord& r, std::string_view host, const Answers& answers) {
  std::string why;
  auto mx = texts(answers, {"MX", canonicalName(r.Name)}, why);
  if (!mx) return unchecked(r, why);
  LiveRecord out;
  out.Expected = r;
  out.Live = *mx;
  const bool ours = std::any_of(mx->begin(), mx->end(), [&](const std::string& line) {
    const size_t sp = line.find(' ');
    return canonicalName(sp == std::string::npos ? line : line.substr(sp + 1)) ==
           canonicalName(host);
  });
  out.Verdict = ours ? Verdict::Published : mx->empty() ? Verdict::Missing : Verdict::Different;
  return out;
}

LiveRecord judgeTXT(const DNSRecord& r, const Answers& answers) {
  std::string why;
  auto txt = texts(answers, {"TXT", canonicalName(r.Name)}, why);
  if (!txt) return unchecked(r, why);
  const TXTKind kind = txtKind(r);
  const std::string expected = unquoted(r.Value);
  LiveRecord out;
  out.Expected = r;
  bool same = false;
  for (const auto& t : *txt) {
    if (!ofKind(kind, t)) continue;
    out.Live.push_back(t);
    if (sameTXT(kind, expected, t)) same = true;
  }
  out.Verdict = same ? Verdict::Published : out.Live.empty() ? Verdict::Missing : Verdict::Different;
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

std::vector<Question> QuestionsFor(std::string_view host, const std::vector<DNSRecord>& records) {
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
    if (isHostNote(r, host)) {
      out.push_back(judgeHost(r, host, answers, own));
    } else if (r.Kind == "PTR") {
      out.push_back(judgePTR(r, host, answers));
    } else if (r.Kind == "MX") {
      out.push_back(judgeMX(r, host, answers));
    } else if (r.Kind == "TXT") {
      out.push_back(judgeTXT(r, answers));
    } else {
      out.push_back(unchecked(r, "nothing to look up"));
    }
  }
  return out;
}

std::vector<Address> PublicListenAddresses(const config::Config& cfg) {
  std::vector<Address> out;
  for (const std::string& listen :
       {cfg.ListenAddr, cfg.SubmissionListenAddr, cfg.SMTPSListenAddr}) {
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const Address a = asio::ip::make_address(host, ec);
    if (ec || a.is_unspecified() || a.is_loopback()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

DNSChecker::DNSChecker(std::shared_ptr<deliver::Resolver> resolver, base::Duration timeout,
                       base::Duration ttl)
    : resolver_(std::move(resolver)), timeout_(timeout), ttl_(ttl) {}

namespace {

// The answers of one round of questions asked together; shared with each
// question's task, which may outlive the round (it never should: every
// question has its own time limit).
struct Round {
  explicit Round(asio::any_io_executor ex) : done(std::move(ex)) {}
  std::map<Question, Answer> answers;
  size_t pending = 0;
  asio::steady_timer done;
};

asio::awaitable<Answer> lookUp(std::shared_ptr<deliver::Resolver> resolver, Question q,
                               base::Duration timeout) {
  const auto& [type, name] = q;
  if (type == "TXT") co_return co_await resolver->LookupTXT(name, timeout);
  if (type == "MX") {
    auto mx = co_await resolver->LookupMX(name, timeout);
    if (!mx) co_return std::unexpected(mx.error());
    std::vector<std::string> out;
    for (const auto& r : *mx) {
      std::string h = r.Host;
      if (!h.ends_with('.')) h += '.';
      out.push_back(std::to_string(r.Preference) + " " + h);
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }
  if (type == "A" || type == "AAAA") {
    auto addrs = co_await resolver->LookupAddresses(name, type == "AAAA", timeout);
    if (!addrs) co_return std::unexpected(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.to_string());
    co_return out;
  }
  if (type == "PTR") {
    boost::system::error_code ec;
    const Address addr = asio::ip::make_address(name, ec);
    if (ec) co_return base::Fail("lookup PTR for " + name + ": not an address");
    co_return co_await resolver->LookupPTR(addr, timeout);
  }
  co_return base::Fail("unknown question " + type);
}

}  // namespace

asio::awaitable<void> DNSChecker::ask(const std::vector<Question>& questions, Answers& answers,
                                      bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(kept_, [&](const auto& entry) { return entry.second.until <= now; });
  auto round = std::make_shared<Round>(co_await asio::this_coro::executor);
  for (const auto& q : questions) {
    if (const auto it = kept_.find(q); it != kept_.end() && !fresh) {
      answers.insert_or_assign(q, it->second.answer);
      continue;
    }
    ++round->pending;
    asio::co_spawn(
        round->done.get_executor(),
        [round, resolver = resolver_, q, timeout = timeout_]() -> asio::awaitable<void> {
          Answer a = co_await lookUp(resolver, q, timeout);
          round->answers.insert_or_assign(q, std::move(a));
          if (--round->pending == 0) round->done.cancel();
        },
        asio::detached);
  }
  if (round->pending > 0) {
    // Every question ends by its own time limit; this is only a backstop.
    round->done.expires_after(timeout_ + std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await round->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const auto later = std::chrono::steady_clock::now();
  for (auto& [q, a] : round->answers) {
    // A failure that may pass is kept only briefly.
    const bool firm = a || notFound(a.error());
    kept_.insert_or_assign(q, Kept{a, later + (firm ? ttl_ : std::chrono::seconds(5))});
    answers.insert_or_assign(q, a);
  }
  for (const auto& q : questions) {
    if (!answers.contains(q)) answers.insert_or_assign(q, base::Fail("timed out"));
  }
}

asio::awaitable<std::vector<LiveRecord>> DNSChecker::Check(std::string host,
                                                           std::vector<DNSRecord> records,
                                                           std::vector<Address> own,
                                                           bool fresh) {
  Answers answers;
  co_await ask(QuestionsFor(host, records), answers, fresh);
  co_await ask(ReverseQuestions(host, answers), answers, fresh);
  co_return JudgeRecords(host, records, answers, own);
}

}  // namespace postern::control
