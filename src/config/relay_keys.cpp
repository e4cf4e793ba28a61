// The optional relay_host and srs blocks: a smarthost for everything that
// leaves, and SRS for forwarded copies. Both are absent unless the file has
// them, and then nothing changes. Their secrets live in files of their own
// and are read at every compilation, so they are never in the document,
// and an error names the file, never its content.
#include <charconv>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

struct HostPort {
  std::string host;
  uint16_t port = kDefaultRelayPort;
};

bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// "host", "host:port", "[ip]" or "[ip]:port" (an IPv6 address needs the
// brackets, its colons would read as a port otherwise).
base::Result<HostPort> parseRelayAddress(std::string_view text) {
  const std::string field = "relay_host.address";
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(field + ": missing \"]\" in " + base::Quote(text));
    }
    std::string_view inner = text.substr(1, close - 1);
    if (base::HasPrefixFold(inner, "ipv6:")) inner.remove_prefix(5);
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(inner), ec);
    if (ec) return base::Fail(field + ": " + base::Quote(inner) + " is not an IP address");
    out.host = std::string(inner);
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos) {
        return base::Fail(field + ": write an IPv6 address in brackets, as [2001:db8::1]:587");
      }
      rest = text.substr(colon);
    }
    if (out.host.empty()) return base::Fail(field + ": no host in " + base::Quote(text));
    for (char c : out.host) {
      if (base::IsSpace(c) || c == '/' || c == '@') {
        return base::Fail(field + ": " + base::Quote(out.host) + " is not a host name");
      }
    }
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !parsePort(rest.substr(1), out.port)) {
      return base::Fail(field + ": invalid port in " + base::Quote(text));
    }
  }
  return out;
}

// The secret is the file's first line; a line end after it is not part of it.
base::Result<std::string> readSecret(const std::string& field, const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap(field + ": ", text.error());
  std::string secret = std::move(*text);
  if (const std::size_t nl = secret.find('\n'); nl != std::string::npos) secret.resize(nl);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return base::Fail(field + ": " + base::Quote(path) + " is empty");
  return secret;
}

std::string tlsValue(const RelayHostYAML& relay) {
  return base::ToLower(base::TrimSpace(relay.TLS));
}

}  // namespace

base::Status validateRelayKeys(const Root& root) {
  if (root.RelayHost) {
    const RelayHostYAML& r = *root.RelayHost;
    const std::string address = trimmed(r.Address);
    if (address.empty()) return base::Fail("relay_host.address is required");
    if (auto parsed = parseRelayAddress(address); !parsed) return std::unexpected(parsed.error());
    if (const std::string tls = tlsValue(r); !tls.empty() && tls != "required" && tls != "may") {
      return base::Fail("relay_host.tls: unknown " + base::Quote(r.TLS) + " (use " +
                        base::Quote("required") + " or " + base::Quote("may") + ")");
    }
    if (trimmed(r.Username).empty() != trimmed(r.PasswordFile).empty()) {
      return base::Fail("relay_host.username and relay_host.password_file go together");
    }
  }
  if (root.SRS) {
    const std::string domain = trimmed(root.SRS->Domain);
    if (domain.empty()) return base::Fail("srs.domain is required");
    for (char c : domain) {
      if (base::IsSpace(c) || c == '@' || c == '/' || c == '[') {
        return base::Fail("srs.domain: " + base::Quote(domain) + " is not a domain name");
      }
    }
    if (trimmed(root.SRS->SecretFile).empty()) return base::Fail("srs.secret_file is required");
  }
  return {};
}

base::Status compileRelayKeys(const Root& root, Config& cfg) {
  cfg.Relay.reset();
  cfg.SRS.reset();
  if (root.RelayHost) {
    const RelayHostYAML& r = *root.RelayHost;
    RelayHost relay;
    relay.Address = trimmed(r.Address);
    auto parsed = parseRelayAddress(relay.Address);
    if (!parsed) return std::unexpected(parsed.error());
    relay.Host = std::move(parsed->host);
    relay.Port = parsed->port;
    relay.TLSRequired = tlsValue(r) != "may";
    // Opportunistic TLS checks nothing unless asked to: a check that fails
    // would only send the copy in plain text instead.
    relay.TLSVerify = r.TLSVerify.value_or(relay.TLSRequired);
    relay.Username = trimmed(r.Username);
    if (const std::string file = trimmed(r.PasswordFile); !file.empty()) {
      auto secret = readSecret("relay_host.password_file", file);
      if (!secret) return std::unexpected(secret.error());
      relay.Password = std::move(*secret);
    }
    cfg.Relay = std::move(relay);
  }
  if (root.SRS) {
    auto secret = readSecret("srs.secret_file", trimmed(root.SRS->SecretFile));
    if (!secret) return std::unexpected(secret.error());
    cfg.SRS = SRSSettings{base::ToLower(base::TrimSpace(root.SRS->Domain)), std::move(*secret)};
  }
  return {};
}

}  // namespace postern::config
