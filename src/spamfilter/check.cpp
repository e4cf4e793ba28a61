// The filter's client; see check.h. Built on the shared HTTP client in its
// plain form: the filter listens on loopback or a private network, and
// nothing about it needs a trust store.
#include "spamfilter/check.h"

#include <unistd.h>

#include <cerrno>

#include "base/blocking.h"
#include "config/spam_filter.h"
#include "web/client.h"
#include "web/http.h"

namespace postern::spamfilter {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

// One piece after another from the pool; the buffer lives as long as the
// request does and the reads that may still run.
struct Reader {
  MessageFile file;
  uint64_t at = 0;
  std::string buf = std::string(kPiece, '\0');
};

asio::awaitable<base::Result<std::string_view>> nextPiece(std::shared_ptr<Reader> reader,
                                                         base::BlockingPool& pool) {
  const auto read = [reader]() -> base::Result<std::size_t> {
    const uint64_t left = reader->file.size - reader->at;
    const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
    for (;;) {
      const ssize_t n =
          ::pread(reader->file.fd, reader->buf.data(), want, static_cast<off_t>(reader->at));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::Fail(base::Error::FromErrno("read", "message", errno));
    }
  };
  auto n = co_await base::RunBlocking(pool, read);
  if (!n) co_return std::unexpected(n.error());
  reader->at += *n;
  co_return std::string_view(reader->buf.data(), *n);
}

web::Headers requestHeaders(const Facts& f) {
  web::Headers h;
  if (!f.ClientAddress.empty()) h.Add("IP", f.ClientAddress);
  if (!f.Helo.empty()) h.Add("Helo", f.Helo);
  h.Add("From", f.MailFrom.empty() ? std::string("<>") : f.MailFrom);
  for (const auto& rcpt : f.Recipients) h.Add("Rcpt", rcpt);
  if (!f.QueueID.empty()) h.Add("Queue-Id", f.QueueID);
  if (!f.User.empty()) h.Add("User", f.User);
  if (!f.Hostname.empty()) h.Add("MTA-Name", f.Hostname);
  return h;
}

}  // namespace

asio::awaitable<base::Result<Verdict>> Check(const config::SpamFilterSettings& settings,
                                             const Facts& facts, MessageFile file,
                                             base::BlockingPool& pool) {
  web::ClientOptions opts;
  opts.Timeout = settings.Timeout;
  opts.MaxBodyBytes = kMaxReplyBytes;
  opts.MaxHeaderBytes = 16 * 1024;
  const web::Client client = web::Client::Plain(opts);

  web::ClientRequest req;
  req.Method = "POST";
  req.URL = settings.URL + "/checkv2";
  req.Header = requestHeaders(facts);
  req.BodyLength = file.size;
  auto reader = std::make_shared<Reader>();
  reader->file = std::move(file);
  req.BodyPiece = [reader, pool = &pool] { return nextPiece(reader, *pool); };
  auto res = co_await client.Do(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  co_return ParseReply(res->Status, res->Header.Get("Content-Type"), res->Body);
}

}  // namespace postern::spamfilter
