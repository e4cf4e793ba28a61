// The optional spam_filter block: where the content filter listens, how
// long a check may take and what a failed check means. Absent: no message
// is checked and nothing changes. Errors name the key and the bad value.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/time.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

// The filter is spoken to in plain HTTP (it runs beside us, on loopback or
// a private network), so only http://host[:port] with no path is taken;
// the check's own path is added when asking. Returns the URL without a
// trailing "/".
base::Result<std::string> filterURL(std::string_view raw) {
  const std::string url(base::TrimSpace(raw));
  const auto bad = [&](std::string_view why) {
    return base::Fail("spam_filter.rspamd_url: " + base::Quote(url) + " " + std::string(why));
  };
  if (url.empty()) return base::Fail("spam_filter.rspamd_url is required");
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || base::ToLower(url.substr(0, kScheme.size())) != kScheme) {
    return bad("must start with http://");
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    // A lone "/" at the end is dropped; anything after it, even a second "/", counts as a path.
    if (rest.substr(slash) != "/") return bad("must have no path");
    rest = rest.substr(0, slash);
  }
  if (rest.find_first_of("@?# \t") != std::string_view::npos) return bad("is not host[:port]");
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // "]". A close at 1 means "[]", which names no host.
    if (close == std::string_view::npos || close == 1) return bad("is not host[:port]");
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("is not host[:port]");
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves one in the host when an IPv6 address lacks its brackets:
    // "::1" gives the host ":" and the port "1", and the check below refuses it.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("is not host[:port]");
  }
  if (host.empty() || (host.find(':') != std::string_view::npos && host.front() != '[')) {
    return bad("is not host[:port]");
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the comparison with the end is what refuses "80x"; a number too big for unsigned shows up in
    // ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("has no valid port");
    }
  }
  return std::string(kScheme) + std::string(rest);
}

base::Result<std::chrono::milliseconds> filterTimeout(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return kDefaultSpamFilterTimeout;
  auto parsed = base::ParseDuration(text);
  if (!parsed) return base::FailWrap("spam_filter.timeout: ", parsed.error());
  // The cast cuts toward zero, so a positive duration under one millisecond becomes 0 and is
  // refused below as well.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  if (ms <= std::chrono::milliseconds::zero()) {
    return base::Fail("spam_filter.timeout must be positive");
  }
  return ms;
}

}  // namespace

// Runs the same two helpers as compileSpamFilter and drops their results, so both accept the same
// URLs and timeouts; on_error is checked only here.
base::Status validateSpamFilter(const Root& root) {
  if (!root.SpamFilter) return {};
  const SpamFilterYAML& f = *root.SpamFilter;
  if (auto url = filterURL(f.RspamdURL); !url) return std::unexpected(url.error());
  if (auto t = filterTimeout(f.Timeout); !t) return std::unexpected(t.error());
  const std::string_view onError = base::TrimSpace(f.OnError);
  if (!onError.empty() && onError != "accept" && onError != "tempfail") {
    return base::Fail("spam_filter.on_error: unknown " + base::Quote(f.OnError) + " (use " +
                      base::Quote("accept") + " or " + base::Quote("tempfail") + ")");
  }
  return {};
}

base::Status compileSpamFilter(const Root& root, Config& cfg) {
  cfg.SpamFilter.reset();
  if (!root.SpamFilter) return {};
  const SpamFilterYAML& f = *root.SpamFilter;
  auto url = filterURL(f.RspamdURL);
  if (!url) return std::unexpected(url.error());
  auto timeout = filterTimeout(f.Timeout);
  if (!timeout) return std::unexpected(timeout.error());
  SpamFilterSettings s;
  s.URL = std::move(*url);
  s.Timeout = *timeout;
  // Whatever is not "tempfail" means accept here, a misspelt value too; validateSpamFilter is what
  // rejects those, so it has to run before this.
  s.TempfailOnError = base::TrimSpace(f.OnError) == "tempfail";
  s.SkipAuthenticated = f.SkipAuthenticated.value_or(true);
  cfg.SpamFilter = std::make_shared<const SpamFilterSettings>(std::move(s));
  return {};
}

}  // namespace postern::config
