// The parts of a compiled configuration that depend on the environment and
// on development mode: the outbound switch, the admin console settings with
// their MAILADMIN_* overrides, the development web view, and the admin
// password check. The check is thread-safe (crypt_r with its own state) and
// treats every malformed hash as a wrong password.
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

bool isLoopbackBind(std::string_view addr) {
  return addr.starts_with("127.0.0.1:") || addr.starts_with("[::1]:") || addr == "127.0.0.1" ||
         addr == "[::1]";
}

base::Status applyRuntimeExtras(const Root& root, Config& cfg) {
  const bool dev = isEffectiveDev(root);
  cfg.DisableRealOutbound = dev && !root.DevMode.AllowRealOutbound;
  if (root.DevMode.DisableRealOutbound) cfg.DisableRealOutbound = true;
  if (root.DevMode.AllowRealOutbound) cfg.DisableRealOutbound = false;

  cfg.Admin.reset();
  cfg.DevUI.reset();
  if (adminEnabled(root)) {
    const AdminYAML& a = root.Admin;
    AdminSettings admin;
    admin.ListenHTTP = std::string(base::TrimSpace(a.ListenHTTP));
    admin.ListenHTTPS = std::string(base::TrimSpace(a.ListenHTTPS));
    admin.Username = std::string(base::TrimSpace(a.Username));
    if (auto v = envTrimmed("MAILADMIN_HTTP_ADDR"); !v.empty()) admin.ListenHTTP = v;
    if (auto v = envTrimmed("MAILADMIN_HTTPS_ADDR"); !v.empty()) admin.ListenHTTPS = v;
    if (auto v = envTrimmed("MAILADMIN_USERNAME"); !v.empty()) admin.Username = v;
    for (const auto& host : a.BaseHosts) {
      std::string h = base::ToLower(base::TrimSpace(host));
      if (!h.empty()) admin.BaseHosts.push_back(std::move(h));
    }
    admin.PasswordHash = std::string(base::TrimSpace(a.PasswordHash));
    if (admin.PasswordHash.empty()) admin.PlainSecret = envTrimmed("MAILADMIN_PASSWORD");
    cfg.Admin = std::move(admin);
    return {};
  }

  const std::string listen(base::TrimSpace(root.DevMode.HTTPListen));
  if (dev && !listen.empty()) {
    if (!isLoopbackBind(listen)) {
      return base::Fail(
          "dev_mode.http_listen must bind to loopback (127.0.0.1) when admin UI is disabled, got " +
          base::Quote(listen));
    }
    cfg.DevUI = DevUI{listen};
  }
  return {};
}

bool AdminSettings::CheckAdminPassword(std::string_view password) const {
  if (!PasswordHash.empty()) {
    if (!(PasswordHash.starts_with("$2a$") || PasswordHash.starts_with("$2b$") ||
          PasswordHash.starts_with("$2y$"))) {
      return false;
    }
    // crypt takes C strings: a password with a NUL byte would be cut short
    // and compared by its prefix, so it can never be right.
    if (password.find('\0') != std::string_view::npos) return false;
    const std::string typed(password);
    // crypt_data is large (tens of KiB): keep it off the stack of a pool thread.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(typed.c_str(), PasswordHash.c_str(), data.get());
    if (out == nullptr || out[0] == '*') return false;
    const size_t n = std::strlen(out);
    return n == PasswordHash.size() && CRYPTO_memcmp(out, PasswordHash.data(), n) == 0;
  }
  // An unset secret matches nothing, not even an empty password.
  if (PlainSecret.empty() || password.size() != PlainSecret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < password.size(); ++i) {
    diff |= static_cast<unsigned char>(password[i] ^ PlainSecret[i]);
  }
  return diff == 0;
}

}  // namespace postern::config
