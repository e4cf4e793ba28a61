// The file source; see file.h.
#include "certmanager/file.h"

#include <limits>
#include <utility>

namespace postern::certmanager {

base::Duration remainingUntil(const base::Time& notAfter, const base::Time& now) {
  // An unset date gives zero rather than a huge negative span.
  if (notAfter.IsZero()) return base::Duration::zero();
  // Nanoseconds run out after 292 years; certificates valid "forever"
  // (9999-12-31) exist, so clamp rather than wrap.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kLimit works out at 9223372035 seconds. The end of 9999 is about 253402300799, so it takes the
  // max() branch; only differences within the limit reach Sub.
  const int64_t secs = notAfter.unix_seconds - now.unix_seconds;
  if (secs > kLimit) return base::Duration::max();
  if (secs < -kLimit) return base::Duration::min();
  return notAfter.Sub(now);
}

base::Result<std::shared_ptr<fileSource>> fileSource::New(std::string certFile,
                                                          std::string keyFile) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object
  // before TLSConfig can call shared_from_this.
  std::shared_ptr<fileSource> src(new fileSource(std::move(certFile), std::move(keyFile)));
  if (auto st = src->load(); !st) return std::unexpected(st.error());
  return src;
}

base::Status fileSource::load() {
  // Held across the file reads, while mu_ is taken only afterwards to publish the result. Taking
  // them in this order keeps readers off the slow part.
  std::lock_guard serial(loadMu_);
  auto pair = LoadKeyPairFiles(certFile_, keyFile_);
  std::unique_lock lock(mu_);
  if (!pair) {
    lastErr_ = pair.error().Message();
    return std::unexpected(pair.error());
  }
  cert_ = std::move(*pair);
  lastLoad_ = base::Time::Now();
  lastErr_.clear();
  return {};
}

base::Status fileSource::Reload(base::Context*) { return load(); }

std::shared_ptr<const KeyPair> fileSource::Pick(std::string_view) const {
  std::shared_lock lock(mu_);
  // The caller's copy keeps its pair alive after a reload swaps cert_.
  return cert_;
}

std::shared_ptr<boost::asio::ssl::context> fileSource::TLSConfig() const {
  // The context holds this source and calls Pick at every handshake, so a reload takes effect
  // without a new context.
  auto ctx = NewServerContext(std::const_pointer_cast<fileSource>(shared_from_this()));
  return ctx ? *ctx : nullptr;
}

certmanager::Snapshot fileSource::Snapshot() const {
  certmanager::Snapshot snap;
  snap.Mode = "file";
  std::shared_ptr<const KeyPair> cert;
  {
    // One lock for all three fields keeps them from the same load; the certificate is described
    // after it is released.
    std::shared_lock lock(mu_);
    cert = cert_;
    snap.LastReload = lastLoad_;
    snap.LastReloadErr = lastErr_;
  }
  auto info = DescribeLeaf(cert ? cert->Leaf.get() : nullptr);
  if (!info) {
    snap.LastReloadErr = info.error().Message();
    return snap;
  }
  snap.Subject = std::move(info->Subject);
  snap.SANs = std::move(info->SANs);
  snap.NotBefore = info->NotBefore;
  snap.NotAfter = info->NotAfter;
  snap.Remaining = remainingUntil(snap.NotAfter, base::Time::Now());
  return snap;
}

}  // namespace postern::certmanager
