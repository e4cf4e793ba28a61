// Local delivery through an LMTP peer (server.mailbox_transport: lmtp and
// server.lmtp_address): where the peer listens, compiled from the server
// section. Plain data; absent, postern writes mailbox copies itself.
#pragma once

#include <cstdint>
#include <string>

namespace postern::config {

struct LMTPSettings {
  bool Enabled = false;    // server.mailbox_transport: lmtp
  std::string Address;     // server.lmtp_address as written, trimmed
  std::string SocketPath;  // a Unix socket ("/run/dovecot/lmtp"); empty for TCP
  std::string Host;        // else host and port ("127.0.0.1:24", "[::1]:24")
  uint16_t Port = 0;
};

}  // namespace postern::config
