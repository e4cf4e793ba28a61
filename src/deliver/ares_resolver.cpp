// The production resolver: c-ares driven by the network thread's executor.
// c-ares tells us which sockets it wants watched (socket state callback); we
// wait on them with Asio and hand readiness back through ares_process_fd, and
// a timer drives c-ares' own retransmissions. No thread ever blocks on DNS.
// Only the executor's one thread may ask questions; the last reference may
// be dropped anywhere, because handlers touch nothing before they hold one.
// The DNS check's questions (TXT, A, AAAA, PTR) go the same way, their
// answers parsed with c-ares' own parsers.
#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/netaddr.h"
#include "base/quote.h"
#include "deliver/resolver.h"

namespace postern::deliver {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTypePTR = 12;
constexpr int kTypeMX = 15;
constexpr int kTypeTXT = 16;
constexpr int kTypeAAAA = 28;

// c-ares' own text, lower-cased at the start unless that is an acronym
// ("DNS server returned ...").
std::string aresText(int status) {
  std::string text = ares_strerror(status);
  if (text.size() >= 2 && !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Why an MX question failed. Only NXDOMAIN is final; a server that fails,
// refuses or does not answer may do better later, so those are errors of
// their own and nothing is dialled on their account.
base::Error mxFailure(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return ErrDomainNotFound;
    case ARES_ESERVFAIL:
      return base::Error("server failure");
    case ARES_EREFUSED:
      return base::Error("query refused");
    case ARES_ETIMEOUT:
      return base::Error("timed out");
    default:
      return base::Error(aresText(status));
  }
}

// One question in flight. The timer doubles as the wake-up: the answer
// cancels it, the time limit lets it expire. Shared with the c-ares callback,
// which may run after the asker gave up.
template <typename T>
struct Question {
  explicit Question(asio::any_io_executor ex) : timer(std::move(ex)) {}

  void Finish(base::Result<T> r) {
    if (done) return;
    result = std::move(r);
    done = true;
    timer.cancel();
  }

  asio::awaitable<base::Result<T>> Wait(base::Duration timeout) {
    if (!done) {
      timer.expires_after(timeout);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!done) co_return base::Fail("timed out");
    co_return std::move(result);
  }

  asio::steady_timer timer;
  bool done = false;
  base::Result<T> result{T{}};
};

using MXQuestion = Question<std::vector<MXRecord>>;
using HostQuestion = Question<std::vector<asio::ip::address>>;
// A whole answer, parsed by the asker; empty for a name without the data.
using RawQuestion = Question<std::vector<unsigned char>>;

// The name of addr in the reverse zone (in-addr.arpa or ip6.arpa).
std::string reverseName(const asio::ip::address& addr) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    for (size_t i = b.size(); i > 0; --i) out += std::to_string(b[i - 1]) + ".";
    return out + "in-addr.arpa";
  }
  const auto b = addr.to_v6().to_bytes();
  for (size_t i = b.size(); i > 0; --i) {
    out += kHex[b[i - 1] & 15];
    out += '.';
    out += kHex[b[i - 1] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

base::Result<std::vector<std::string>> parseTXT(const std::vector<unsigned char>& answer) {
  std::vector<std::string> out;
  if (answer.empty()) return out;
  ares_txt_ext* txt = nullptr;
  const int rc = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &txt);
  if (rc == ARES_ENODATA) return out;
  if (rc != ARES_SUCCESS) return base::Fail(mxFailure(rc));
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    // A record of several strings arrives as several entries; the first of
    // each record is marked.
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  return out;
}

base::Result<std::vector<asio::ip::address>> parseAddresses(const std::vector<unsigned char>& answer,
                                                           bool v6) {
  std::vector<asio::ip::address> out;
  if (answer.empty()) return out;
  constexpr int kMax = 64;
  int count = kMax;
  int rc = ARES_SUCCESS;
  if (v6) {
    ares_addr6ttl ttls[kMax];
    rc = ares_parse_aaaa_reply(answer.data(), static_cast<int>(answer.size()), nullptr, ttls,
                               &count);
    for (int i = 0; rc == ARES_SUCCESS && i < count; ++i) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &ttls[i].ip6addr, b.size());
      out.emplace_back(asio::ip::address_v6(b));
    }
  } else {
    ares_addrttl ttls[kMax];
    rc = ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), nullptr, ttls, &count);
    for (int i = 0; rc == ARES_SUCCESS && i < count; ++i) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &ttls[i].ipaddr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    }
  }
  if (rc == ARES_ENODATA) return std::vector<asio::ip::address>{};
  if (rc != ARES_SUCCESS) return base::Fail(mxFailure(rc));
  return out;
}

base::Result<std::vector<std::string>> parsePTR(const std::vector<unsigned char>& answer,
                                                const asio::ip::address& addr) {
  std::vector<std::string> out;
  if (answer.empty()) return out;
  hostent* host = nullptr;
  int rc = ARES_SUCCESS;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    rc = ares_parse_ptr_reply(answer.data(), static_cast<int>(answer.size()), b.data(),
                              static_cast<int>(b.size()), AF_INET, &host);
  } else {
    const auto b = addr.to_v6().to_bytes();
    rc = ares_parse_ptr_reply(answer.data(), static_cast<int>(answer.size()), b.data(),
                              static_cast<int>(b.size()), AF_INET6, &host);
  }
  if (rc == ARES_ENODATA) return out;
  if (rc != ARES_SUCCESS) return base::Fail(mxFailure(rc));
  if (host->h_name != nullptr) out.emplace_back(host->h_name);
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    if (std::find(out.begin(), out.end(), *alias) == out.end()) out.emplace_back(*alias);
  }
  ares_free_hostent(host);
  return out;
}

// A socket c-ares asked us to watch. The descriptor only borrows the fd:
// c-ares owns and closes it, after telling us to stop watching.
struct Watch {
  Watch(asio::any_io_executor ex, int fd) : desc(std::move(ex)), fd(fd) {}
  asio::posix::stream_descriptor desc;
  int fd;
  bool wantRead = false;
  bool wantWrite = false;
  bool readPending = false;
  bool writePending = false;
  bool closed = false;
};

bool pollReady(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

class AresResolver final : public Resolver, public std::enable_shared_from_this<AresResolver> {
 public:
  AresResolver(asio::any_io_executor ex, std::string servers)
      : ex_(ex), servers_(std::move(servers)), timer_(ex) {}

  ~AresResolver() override {
    timer_.cancel();
    // Fails every open question with ARES_EDESTRUCTION and unwatches sockets.
    if (channel_ != nullptr) ares_destroy(channel_);
    for (auto& [fd, watch] : watches_) unwatch(*watch);
  }

  asio::awaitable<base::Result<std::vector<MXRecord>>> LookupMX(
      std::string domain, base::Duration timeout) override {
    auto self = shared_from_this();
    const std::string prefix = "lookup MX for " + domain + ": ";
    if (auto st = ensureChannel(); !st) co_return base::FailWrap(prefix, st.error());
    auto q = std::make_shared<MXQuestion>(ex_);
    ares_query(channel_, domain.c_str(), kClassIN, kTypeMX, &AresResolver::onMX,
               new std::shared_ptr<MXQuestion>(q));
    afterCall();
    auto r = co_await q->Wait(timeout);
    if (!r) co_return base::FailWrap(prefix, r.error());
    co_return r;
  }

  asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string name, base::Duration timeout) override {
    auto self = shared_from_this();
    const std::string prefix = "lookup TXT for " + name + ": ";
    auto answer = co_await query(name, kTypeTXT, timeout);
    if (!answer) co_return base::FailWrap(prefix, answer.error());
    auto txt = parseTXT(*answer);
    if (!txt) co_return base::FailWrap(prefix, txt.error());
    co_return txt;
  }

  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupAddresses(
      std::string host, bool v6, base::Duration timeout) override {
    auto self = shared_from_this();
    const std::string prefix = std::string("lookup ") + (v6 ? "AAAA" : "A") + " for " + host + ": ";
    auto answer = co_await query(host, v6 ? kTypeAAAA : kTypeA, timeout);
    if (!answer) co_return base::FailWrap(prefix, answer.error());
    auto addrs = parseAddresses(*answer, v6);
    if (!addrs) co_return base::FailWrap(prefix, addrs.error());
    co_return addrs;
  }

  asio::awaitable<base::Result<std::vector<std::string>>> LookupPTR(
      asio::ip::address addr, base::Duration timeout) override {
    auto self = shared_from_this();
    addr = base::Unmapped(addr);
    const std::string prefix = "lookup PTR for " + addr.to_string() + ": ";
    auto answer = co_await query(reverseName(addr), kTypePTR, timeout);
    if (!answer) co_return base::FailWrap(prefix, answer.error());
    auto names = parsePTR(*answer, addr);
    if (!names) co_return base::FailWrap(prefix, names.error());
    co_return names;
  }

  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(
      std::string host, base::Duration timeout) override {
    auto self = shared_from_this();
    error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) co_return std::vector<asio::ip::address>{literal};
    if (auto st = ensureChannel(); !st) {
      co_return base::FailWrap("lookup " + host + ": ", st.error());
    }
    auto q = std::make_shared<HostQuestion>(ex_);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto* arg = new HostArg{q, host};
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &AresResolver::onHost, arg);
    afterCall();
    auto r = co_await q->Wait(timeout);
    if (!r) co_return base::FailWrap("lookup " + host + ": ", r.error());
    co_return r;
  }

 private:
  struct HostArg {
    std::shared_ptr<HostQuestion> q;
    std::string host;
  };

  base::Status ensureChannel() {
    if (channel_ != nullptr) return {};
    static std::once_flag once;
    static int lib_status = ARES_SUCCESS;
    std::call_once(once, [] { lib_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (lib_status != ARES_SUCCESS) return base::Fail("resolver: " + aresText(lib_status));

    ares_options opts{};
    opts.sock_state_cb = &AresResolver::onSocketState;
    opts.sock_state_cb_data = this;
    ares_channel ch = nullptr;
    int rc = ares_init_options(&ch, &opts, ARES_OPT_SOCK_STATE_CB);
    if (rc != ARES_SUCCESS) return base::Fail("resolver: " + aresText(rc));
    if (!servers_.empty()) {
      rc = ares_set_servers_ports_csv(ch, servers_.c_str());
      if (rc != ARES_SUCCESS) {
        ares_destroy(ch);
        return base::Fail("resolver servers " + base::Quote(servers_) + ": " + aresText(rc));
      }
    }
    channel_ = ch;
    return {};
  }

  // One question of type for name; the raw answer, empty when the name has
  // no such data.
  asio::awaitable<base::Result<std::vector<unsigned char>>> query(const std::string& name,
                                                                  int type,
                                                                  base::Duration timeout) {
    if (auto st = ensureChannel(); !st) co_return std::unexpected(st.error());
    auto q = std::make_shared<RawQuestion>(ex_);
    ares_query(channel_, name.c_str(), kClassIN, type, &AresResolver::onRaw,
               new std::shared_ptr<RawQuestion>(q));
    afterCall();
    co_return co_await q->Wait(timeout);
  }

  static void onRaw(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    using Holder = std::shared_ptr<RawQuestion>;
    std::unique_ptr<Holder> holder(static_cast<Holder*>(arg));
    RawQuestion& q = **holder;
    if (status == ARES_ENODATA) {
      q.Finish(std::vector<unsigned char>{});
    } else if (status != ARES_SUCCESS) {
      q.Finish(base::Fail(mxFailure(status)));
    } else {
      q.Finish(std::vector<unsigned char>(abuf, abuf + alen));
    }
  }

  static void onMX(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    using Holder = std::shared_ptr<MXQuestion>;
    std::unique_ptr<Holder> holder(static_cast<Holder*>(arg));
    MXQuestion& q = **holder;
    // The name exists but has no MX data: its own addresses take the mail.
    if (status == ARES_ENODATA) {
      q.Finish(std::vector<MXRecord>{});
      return;
    }
    if (status != ARES_SUCCESS) {
      q.Finish(base::Fail(mxFailure(status)));
      return;
    }
    ares_mx_reply* mx = nullptr;
    int rc = ares_parse_mx_reply(abuf, alen, &mx);
    if (rc == ARES_ENODATA) {
      q.Finish(std::vector<MXRecord>{});
      return;
    }
    if (rc != ARES_SUCCESS) {
      q.Finish(base::Fail(mxFailure(rc)));
      return;
    }
    std::vector<MXRecord> records;
    for (ares_mx_reply* r = mx; r != nullptr; r = r->next) {
      records.push_back(MXRecord{r->host != nullptr ? r->host : "", r->priority});
    }
    ares_free_data(mx);
    q.Finish(std::move(records));
  }

  static void onHost(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<HostArg> holder(static_cast<HostArg*>(arg));
    HostQuestion& q = *holder->q;
    if (status != ARES_SUCCESS) {
      if (res != nullptr) ares_freeaddrinfo(res);
      q.Finish(base::Fail(aresText(status)));
      return;
    }
    std::vector<asio::ip::address> addrs;
    for (ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr;
         n = n->ai_next) {
      asio::ip::address a;
      if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, b.size());
        a = asio::ip::address_v4(b);
      } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, b.size());
        a = asio::ip::address_v6(b, sin6->sin6_scope_id);
      } else {
        continue;
      }
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (res != nullptr) ares_freeaddrinfo(res);
    if (addrs.empty()) {
      q.Finish(base::Fail(aresText(ARES_ENODATA)));
      return;
    }
    q.Finish(std::move(addrs));
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresResolver*>(data)->socketState(fd, readable != 0, writable != 0);
  }

  void socketState(int fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the fd right after this call: let go of it first.
      if (it != watches_.end()) {
        unwatch(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) {
      auto watch = std::make_shared<Watch>(ex_, fd);
      error_code ec;
      watch->desc.assign(fd, ec);
      if (ec) return;  // c-ares times the question out; nothing better to do
      it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    arm(it->second);
  }

  static void unwatch(Watch& watch) {
    watch.closed = true;
    error_code ec;
    watch.desc.cancel(ec);
    watch.desc.release();
  }

  // Waits for readiness the watch still wants. Asio's reactor is edge
  // triggered, so readiness that is already there is served by posting
  // straight away instead of waiting for an edge that will not come.
  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->closed) return;
    if (watch->wantRead && !watch->readPending) {
      watch->readPending = true;
      watch->desc.async_wait(asio::posix::descriptor_base::wait_read,
                             [weak = weak_from_this(), watch](error_code ec) {
                               auto self = weak.lock();
                               if (!self) return;
                               watch->readPending = false;
                               if (ec || watch->closed || !watch->wantRead) return;
                               self->ready(watch, true);
                             });
    }
    if (watch->wantWrite && !watch->writePending) {
      watch->writePending = true;
      watch->desc.async_wait(asio::posix::descriptor_base::wait_write,
                             [weak = weak_from_this(), watch](error_code ec) {
                               auto self = weak.lock();
                               if (!self) return;
                               watch->writePending = false;
                               if (ec || watch->closed || !watch->wantWrite) return;
                               self->ready(watch, false);
                             });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, bool read) {
    int fd = watch->fd;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    afterCall();
    if (watch->closed) return;
    bool again = read ? watch->wantRead && pollReady(fd, POLLIN)
                      : watch->wantWrite && pollReady(fd, POLLOUT);
    if (again) {
      (read ? watch->readPending : watch->writePending) = true;
      asio::post(ex_, [weak = weak_from_this(), watch, read] {
        auto self = weak.lock();
        if (!self) return;
        (read ? watch->readPending : watch->writePending) = false;
        if (!watch->closed) self->ready(watch, read);
      });
      return;
    }
    arm(watch);
  }

  // After every entry into c-ares: the next retransmission or time-out.
  void afterCall() {
    if (channel_ == nullptr) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        self->afterCall();
      }
    });
  }

  asio::any_io_executor ex_;
  std::string servers_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace

const base::Error ErrDomainNotFound("domain not found");

asio::awaitable<base::Result<std::vector<std::string>>> Resolver::LookupTXT(std::string name,
                                                                          base::Duration) {
  co_return base::Fail("lookup TXT for " + name + ": not supported by this resolver");
}

asio::awaitable<base::Result<std::vector<asio::ip::address>>> Resolver::LookupAddresses(
    std::string host, bool, base::Duration) {
  co_return base::Fail("lookup " + host + ": not supported by this resolver");
}

asio::awaitable<base::Result<std::vector<std::string>>> Resolver::LookupPTR(asio::ip::address addr,
                                                                          base::Duration) {
  co_return base::Fail("lookup PTR for " + addr.to_string() + ": not supported by this resolver");
}

std::shared_ptr<Resolver> NewAresResolver(asio::any_io_executor ex, std::string servers) {
  return std::make_shared<AresResolver>(std::move(ex), std::move(servers));
}

}  // namespace postern::deliver
