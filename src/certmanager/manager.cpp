// Building the certificate manager from the file source: reads both PEM
// files, loads the chain and key into one server TLS context and checks
// that they belong together. ACME mode is refused until it is built, so no
// configuration pretends to have certificates it cannot obtain.
#include "certmanager/manager.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"

namespace postern::certmanager {

namespace ssl = boost::asio::ssl;

namespace {

constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(60);

// The reason of a failed OpenSSL call: Asio's text for ec when it carries
// one, else the newest entry of OpenSSL's error queue. The queue is cleared.
std::string sslReason(const boost::system::error_code& ec) {
  std::string why;
  if (ec) {
    why = ec.message();
  } else if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    why = buf;
  }
  ERR_clear_error();
  return why.empty() ? "unknown TLS error" : why;
}

base::Result<std::shared_ptr<ssl::context>> loadKeyPair(const std::string& cert_file,
                                                        const std::string& key_file) {
  auto chain = base::ReadFile(cert_file);
  if (!chain) return std::unexpected(chain.error());
  auto key = base::ReadFile(key_file);
  if (!key) return std::unexpected(key.error());

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::Fail("tls: cannot set minimum version: " + sslReason({}));
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*chain), ec);
  if (ec) return base::Fail("tls: load certificate " + cert_file + ": " + sslReason(ec));
  ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  const auto packed = static_cast<unsigned long>(ec.value());
  const bool mismatch = ec && ec.category() == boost::asio::error::get_ssl_category() &&
                        ERR_GET_LIB(packed) == ERR_LIB_X509 &&
                        ERR_GET_REASON(packed) == X509_R_KEY_VALUES_MISMATCH;
  if (ec && !mismatch) {
    return base::Fail("tls: load private key " + key_file + ": " + sslReason(ec));
  }
  if (mismatch || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key " + key_file + " does not match certificate " +
                      cert_file);
  }
  return ctx;
}

}  // namespace

base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts) {
  std::string mode = base::ToLower(base::TrimSpace(opts.Mode));
  if (mode.empty()) mode = "file";
  if (mode == "letsencrypt") {
    return base::Fail("certmanager: letsencrypt mode is not built yet");
  }
  if (mode != "file") return base::Fail("certmanager: unknown mode " + base::Quote(opts.Mode));

  std::shared_ptr<Manager> m(new Manager());
  m->log_ = log;
  m->mode_ = mode;
  m->cert_file_ = std::string(base::TrimSpace(opts.FileCertFile));
  m->key_file_ = std::string(base::TrimSpace(opts.FileKeyFile));
  m->reload_on_change_ = opts.FileReloadOnChange;
  m->poll_interval_ =
      opts.FilePollInterval > base::Duration::zero() ? opts.FilePollInterval : kDefaultPollInterval;
  base::Result<std::shared_ptr<ssl::context>> tls = base::Fail("tls: no context");
  try {
    tls = loadKeyPair(m->cert_file_, m->key_file_);
  } catch (const std::exception& e) {
    // Asio throws when OpenSSL cannot even create a context.
    return base::Fail(std::string("tls: ") + e.what());
  }
  if (!tls) return std::unexpected(tls.error());
  m->tls_ = std::move(*tls);
  return m;
}

Manager::~Manager() = default;

base::Status Manager::Start(base::Context&) {
  if (reload_on_change_ && !cert_file_.empty()) {
    // Said once per process, not at every reload.
    static std::once_flag said;
    std::call_once(said, [this] {
      base::OrDefault(log_).Warn("cert_reload_on_change_unavailable",
                                 {{"hint", "reload_on_change is not available in this build; "
                                           "restart to load new certificate files"}});
    });
  }
  return {};
}

void Manager::Stop() {}

}  // namespace postern::certmanager
