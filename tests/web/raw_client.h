// A deliberately dumb HTTP client over a blocking loopback socket (TLS by
// OpenSSL on the same descriptor, no verification), so tests can send
// exactly the bytes a misbehaving peer would. Every read gives up after a
// few seconds, so a stalled server fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace postern::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields, CR LF separated
  std::string body;

  // The first value of a header field (name compared without case).
  std::string Header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) {
          std::size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          return line.substr(v);
        }
      }
      pos = end;
    }
    return {};
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool tls = false, int timeoutSeconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (connected_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  // False once the peer has gone (reset, closed) or the send timed out.
  bool Send(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const long n = ssl_ != nullptr
                         ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                         : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Bytes already waiting, without blocking (plain sockets only).
  std::string Poll() {
    char chunk[4096];
    const long n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    return buf_;
  }

  // One response framed by Content-Length (none: no body); nullopt when the
  // server closed or fell silent first. headOnly: a reply to HEAD.
  std::optional<RawResponse> Read(bool headOnly = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse res;
    res.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (res.head.size() < 12) return std::nullopt;
    res.status = std::stoi(res.head.substr(9, 3));
    const std::string len = res.Header("Content-Length");
    const std::size_t want = headOnly || len.empty() ? 0 : std::stoul(len);
    while (buf_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    res.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return res;
  }

  // True when the server ends the connection (EOF or reset) before the
  // read timeout; bytes that arrive first are kept for Read.
  bool WaitClosed() {
    for (;;) {
      char chunk[4096];
      const long n = recvSome(chunk, sizeof chunk);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  const std::string& Buffered() const { return buf_; }

 private:
  long recvSome(char* out, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, out, static_cast<int>(size));
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closes without close_notify shows as a syscall error with errno 0.
      if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
      if (err == SSL_ERROR_SSL) return 0;
      errno = errno == 0 ? EAGAIN : errno;
      return -1;
    }
    return ::recv(fd_, out, size, 0);
  }

  bool fill() {
    char chunk[4096];
    const long n = recvSome(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace postern::testing
