// The DNS check's asking side; see dns_check.h. Every question gets its own
// time limit; what comes back is handed to the judges of dns_judge.h.
#include "control/dns_check.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deliver/resolver.h"

namespace postern::control {

namespace asio = boost::asio;
using Address = asio::ip::address;

DNSChecker::DNSChecker(std::shared_ptr<deliver::Resolver> resolver, base::Duration timeout,
                       base::Duration ttl)
    : resolver_(std::move(resolver)), timeout_(timeout), ttl_(ttl) {}

namespace {

// The answers of one round of questions asked together; shared with each
// question's task, which may outlive the round (it never should: every
// question has its own time limit).
struct Round {
  explicit Round(asio::any_io_executor ex) : done(std::move(ex)) {}
  std::map<Question, Answer> answers;
  size_t pending = 0;
  asio::steady_timer done;
};

asio::awaitable<Answer> lookUp(std::shared_ptr<deliver::Resolver> resolver, Question q,
                               base::Duration timeout) {
  const auto& [type, name] = q;
  if (type == "TXT") co_return co_await resolver->LookupTXT(name, timeout);
  if (type == "MX") {
    auto mx = co_await resolver->LookupMX(name, timeout);
    if (!mx) co_return std::unexpected(mx.error());
    co_return MXTexts(*mx);
  }
  if (type == "A" || type == "AAAA") {
    auto addrs = co_await resolver->LookupAddresses(name, type == "AAAA", timeout);
    if (!addrs) co_return std::unexpected(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.to_string());
    co_return out;
  }
  if (type == "PTR") {
    boost::system::error_code ec;
    const Address addr = asio::ip::make_address(name, ec);
    if (ec) co_return base::Fail("lookup PTR for " + name + ": not an address");
    co_return co_await resolver->LookupPTR(addr, timeout);
  }
  co_return base::Fail("unknown question " + type);
}

}  // namespace

asio::awaitable<void> DNSChecker::ask(const std::vector<Question>& questions, Answers& answers,
                                      bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(kept_, [&](const auto& entry) { return entry.second.until <= now; });
  auto round = std::make_shared<Round>(co_await asio::this_coro::executor);
  for (const auto& q : questions) {
    if (const auto it = kept_.find(q); it != kept_.end() && !fresh) {
      answers.insert_or_assign(q, it->second.answer);
      continue;
    }
    ++round->pending;
    asio::co_spawn(
        round->done.get_executor(),
        [round, resolver = resolver_, q, timeout = timeout_]() -> asio::awaitable<void> {
          Answer a = co_await lookUp(resolver, q, timeout);
          round->answers.insert_or_assign(q, std::move(a));
          if (--round->pending == 0) round->done.cancel();
        },
        asio::detached);
  }
  if (round->pending > 0) {
    // Every question ends by its own time limit; this is only a backstop.
    round->done.expires_after(timeout_ + std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await round->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const auto later = std::chrono::steady_clock::now();
  for (auto& [q, a] : round->answers) {
    // A failure that may pass is kept only briefly.
    const bool firm = a || a.error().Is(deliver::ErrDomainNotFound);
    kept_.insert_or_assign(q, Kept{a, later + (firm ? ttl_ : std::chrono::seconds(5))});
    answers.insert_or_assign(q, a);
  }
  for (const auto& q : questions) {
    if (!answers.contains(q)) answers.insert_or_assign(q, base::Fail("timed out"));
  }
}

asio::awaitable<std::vector<LiveRecord>> DNSChecker::Check(std::string host,
                                                           std::vector<DNSRecord> records,
                                                           std::vector<Address> own,
                                                           bool fresh) {
  Answers answers;
  co_await ask(QuestionsFor(host, records), answers, fresh);
  co_await ask(ReverseQuestions(host, answers), answers, fresh);
  co_return JudgeRecords(host, records, answers, own);
}

}  // namespace postern::control
