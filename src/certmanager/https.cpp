// The ACME client's HTTPS: the web package's client, with the system's
// roots plus the optional extra root, a per-request time limit and the
// response caps the protocol steps ask for.
#include <chrono>
#include <utility>

#include "certmanager/acme.h"
#include "web/client.h"

namespace postern::certmanager {

namespace asio = boost::asio;

namespace {

// The largest reply any step accepts; each request may ask for less.
constexpr std::size_t kMaxReply = 256 * 1024;

class webDoer final : public httpDoer {
 public:
  explicit webDoer(web::Client client) : client_(std::move(client)) {}

  asio::awaitable<base::Result<httpResponse>> Do(httpRequest req) override {
    web::ClientRequest out;
    out.Method = std::move(req.Method);
    out.URL = std::move(req.URL);
    if (!req.ContentType.empty()) out.Header.Set("Content-Type", req.ContentType);
    out.Body = std::move(req.Body);
    auto got = co_await client_.Do(std::move(out));
    if (!got) co_return std::unexpected(got.error());
    if (req.MaxBody != 0 && got->Body.size() > req.MaxBody) {
      co_return base::Fail("reply of " + std::to_string(got->Body.size()) +
                           " bytes is over the limit of " + std::to_string(req.MaxBody));
    }
    httpResponse res;
    res.Status = got->Status;
    for (const auto& field : got->Header.Fields()) res.Headers.push_back({field.Name, field.Value});
    res.Body = std::move(got->Body);
    co_return res;
  }

 private:
  web::Client client_;
};

}  // namespace

base::Result<std::shared_ptr<httpDoer>> newHTTPSDoer(const std::string& extraRootFile) {
  web::ClientOptions opts;
  opts.ExtraRootCAFile = extraRootFile;
  opts.Timeout = std::chrono::seconds(30);
  opts.MaxBodyBytes = kMaxReply;
  auto client = web::Client::New(std::move(opts));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<webDoer>(std::move(*client));
}

}  // namespace postern::certmanager
