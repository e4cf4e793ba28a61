// The filter's client; see check.h. Built on the shared HTTP client in its
// plain form: the filter listens on loopback or a private network, and
// nothing about it needs a trust store.
#include "spamfilter/check.h"

#include "base/blocking.h"
#include "base/pieces.h"
#include "config/spam_filter.h"
#include "web/client.h"
#include "web/http.h"

namespace postern::spamfilter {

namespace asio = boost::asio;

namespace {

// One piece after another from the pool; the buffer lives as long as the
// request does and the reads that may still run.
struct Reader {
  explicit Reader(MessageFile f) : file(std::move(f)), pieces(file.fd, "message", 0, file.size) {}
  MessageFile file;
  base::PieceReader pieces;
};

asio::awaitable<base::Result<std::string_view>> nextPiece(std::shared_ptr<Reader> reader,
                                                         base::BlockingPool& pool) {
  auto read = [reader] { return reader->pieces.Next(); };
  co_return co_await base::RunBlocking(pool, std::move(read));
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
  auto reader = std::make_shared<Reader>(std::move(file));
  req.BodyPiece = [reader, pool = &pool] { return nextPiece(reader, *pool); };
  auto res = co_await client.Do(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  co_return ParseReply(res->Status, res->Header.Get("Content-Type"), res->Body);
}

}  // namespace postern::spamfilter
