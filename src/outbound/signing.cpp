// Signing a copy as it leaves: on the blocking pool, since hashing a large
// body and an RSA signature are CPU work the network thread must not wait
// on. A failure never holds mail back: the copy leaves unsigned, and the
// event is logged and counted.
#include <string>

#include "base/blocking.h"
#include "base/log.h"
#include "base/time.h"
#include "dkim/metrics.h"
#include "dkim/signer.h"
#include "outbound/production.h"

namespace postern::outbound {

boost::asio::awaitable<std::string> Production::signatureFor(std::string_view dkimDomain,
                                                             const deliver::Body& body,
                                                             std::string_view note) const {
  const int64_t now = base::Time::Now().unix_seconds;
  // One pass over the body, a piece at a time, before anything is sent.
  auto sign = [&]() -> base::Result<dkim::Signer::Signed> {
    if (!signing_.Signer) return base::Fail("dkim: no keys in the configuration in force");
    const dkim::BodyReader read = [&body](uint64_t from, const dkim::RelaxedBodyCanon::Sink& sink) {
      std::string buf;
      for (uint64_t at = from; at < body.Size();) {
        auto piece = body.ReadBlocking(at, buf);
        if (!piece) return base::Status(std::unexpected(piece.error()));
        if (piece->empty()) break;
        sink(*piece);
        at += piece->size();
      }
      return base::Status{};
    };
    return signing_.Signer->SignStreamed(dkimDomain, body.Head(), body.Size(), read, now);
  };
  // The views stay valid: the caller awaits us, and we await the pool.
  base::Result<dkim::Signer::Signed> done = base::Fail("dkim: not signed");
  if (signing_.Pool != nullptr) {
    done = co_await base::RunBlocking(*signing_.Pool, sign);
  } else {
    done = sign();
  }
  if (!done) {
    dkim::Metrics().Failed(dkimDomain);
    if (signing_.Log != nullptr) {
      signing_.Log->Error("dkim_sign_failed",
                          {{"note", note}, {"domain", dkimDomain}, {"err", done.error()}});
    }
    co_return std::string();
  }
  dkim::Metrics().Signed(dkimDomain);
  if (signing_.Log != nullptr) {
    signing_.Log->Info("dkim_signed",
                       {{"note", note}, {"domain", dkimDomain}, {"selectors", done->Selectors}});
  }
  co_return std::move(done->Fields);
}

}  // namespace postern::outbound
