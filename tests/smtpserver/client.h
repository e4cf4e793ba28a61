// A blocking SMTP test client over a raw socket (optionally TLS through
// OpenSSL on the same descriptor). Every read gives up after a few seconds,
// so a server that stalls fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace postern::testing {

class Client {
 public:
  explicit Client(unsigned short port, int timeoutSeconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const long n = ssl_ != nullptr
                         ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                         : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // One reply line without CR LF; empty with Eof() set when the server hung up.
  std::string Line() {
    for (;;) {
      const auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!fill()) return {};
    }
  }

  // All lines of one reply, joined with CR LF and ending with it.
  std::string Reply() {
    std::string out;
    for (;;) {
      const std::string line = Line();
      if (eof_) return out;
      out += line + "\r\n";
      if (line.size() < 4 || line[3] != '-') return out;
    }
  }

  std::string Cmd(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }

  // True when the server closes the connection with no further bytes.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    return !fill() && eof_;
  }
  bool Eof() const { return eof_; }
  // True when the server ended the stream in order: no further bytes and no
  // reset, so nothing it wrote before can have been discarded.
  bool EndedCleanly() {
    if (!buf_.empty()) return false;
    return !fill() && eof_ && !reset_;
  }

  // Client side of a TLS handshake over the connection (no verification).
  bool StartTLS() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

 private:
  bool fill() {
    char chunk[4096];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                   : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // n == 0 is an orderly close; a reset counts as closed as well. A
    // timeout (EAGAIN) is neither.
    if (ssl_ != nullptr) {
      eof_ = SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_WANT_READ;
    } else {
      reset_ = n < 0 && errno == ECONNRESET;
      eof_ = n == 0 || reset_;
    }
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string buf_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

inline unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace postern::testing
