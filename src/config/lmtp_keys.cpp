// The optional LMTP keys of the server section: mailbox_transport and
// lmtp_address. Absent, nothing changes: copies are written by postern and
// the file saves as before. Validation failures are error values;
// compiling cannot fail after it.
#include <charconv>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"
#include "config/lmtp.h"

namespace postern::config {

namespace {

std::string transportValue(const ServerYAML& server) {
  return base::ToLower(base::TrimSpace(server.MailboxTransport));
}

// host:port, or [v6]:port; a port from 1 to 65535.
std::optional<LMTPSettings> parseAddress(std::string_view addr) {
  LMTPSettings out;
  out.Address = std::string(addr);
  if (addr.starts_with("/")) {
    out.SocketPath = out.Address;
    return out;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]") || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address wants its brackets
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  out.Host = std::string(host);
  out.Port = static_cast<uint16_t>(value);
  return out;
}

}  // namespace

base::Status validateLMTPKeys(const ServerYAML& server) {
  const std::string transport = transportValue(server);
  const std::string_view addr = base::TrimSpace(server.LMTPAddress);
  if (!transport.empty() && transport != "lmtp") {
    return base::Fail("server.mailbox_transport: unknown " +
                      base::Quote(server.MailboxTransport) + " (use " + base::Quote("lmtp") + ")");
  }
  if (transport.empty()) {
    if (!addr.empty()) return base::Fail("server.lmtp_address: needs mailbox_transport: lmtp");
    return {};
  }
  if (addr.empty()) return base::Fail("server.lmtp_address: required with mailbox_transport: lmtp");
  if (!parseAddress(addr)) {
    return base::Fail("server.lmtp_address: want a socket path or host:port, not " +
                      base::Quote(addr));
  }
  return {};
}

void compileLMTPKeys(const ServerYAML& server, Config& cfg) {
  if (transportValue(server) != "lmtp") return;
  if (auto parsed = parseAddress(base::TrimSpace(server.LMTPAddress))) {
    cfg.LMTP = std::move(*parsed);
    cfg.LMTP.Enabled = true;
  }
}

}  // namespace postern::config
