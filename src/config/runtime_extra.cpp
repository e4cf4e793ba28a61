// The parts of a compiled configuration that depend on the environment and
// on development mode: the outbound switch, the admin console settings with
// their MAILADMIN_* overrides, the development web view, and the admin
// password check. The check is thread-safe (bcrypt in password.cpp) and
// treats every malformed hash as a wrong password.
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
  if (!PasswordHash.empty()) return CheckBcrypt(PasswordHash, password);
  // An unset secret matches nothing, not even an empty password.
  if (PlainSecret.empty() || password.size() != PlainSecret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < password.size(); ++i) {
    diff |= static_cast<unsigned char>(password[i] ^ PlainSecret[i]);
  }
  return diff == 0;
}

}  // namespace postern::config
