// DKIM private keys read from their files, and the keyring a configuration
// signs with, built once per engine build; dkim itself only ever sees the
// bytes. Reading blocks (file I/O): start-up, a reload, the console's work,
// never the network thread. A key's text is wiped once parsed and never
// appears in an error.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "dkim/key.h"

namespace postern::config {
class Config;
}
namespace postern::dkim {
class Signer;
}

namespace postern::engine {

// dkim::PrivateKey::FromPEM of the file's content. Errors name the path.
base::Result<dkim::PrivateKey> ReadDKIMKey(const std::string& path);

// Every key of cfg that signs now (neither retired nor pending), read from
// its file. Null when cfg has none. Fails with "dkim: domain <d> selector
// <s>: <why>".
base::Result<std::shared_ptr<const dkim::Signer>> LoadDKIMSigner(const config::Config& cfg);

}  // namespace postern::engine
