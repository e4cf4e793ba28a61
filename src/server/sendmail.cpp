// The sendmail command; see sendmail.h. A plain blocking SMTP client: the
// process has nothing else to do while it waits, and each wait is bounded
// by the socket's timeouts.
#include "server/sendmail.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "base/time.h"
#include "config/config.h"
#include "deliver/protocol.h"
#include "queue/inspect.h"
#include "queue/repository.h"
#include "server/sendmail_args.h"
#include "server/sendmail_message.h"

namespace postern::server {

namespace {

// Where the service's unit points the server; a caller may name another
// file with -C or POSTERN_CONFIG.
constexpr const char* kDefaultConfig = "/etc/postern/server.yaml";
// Applies to each address Dial tries, not to the whole call: a host name with three silent
// addresses can take 90 seconds.
constexpr int kConnectTimeoutSeconds = 30;
// Each reply, and each write, must come within this; DATA's end may take
// the content filter's time.
constexpr int kReplyTimeoutSeconds = 600;

std::string program = "sendmail";

void say(const std::string& text) {
  const std::string line = program + ": " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

// Loops because a write may take only part of the bytes. Descriptor 1 is standard output and may
// be a pipe or file, where send does not work; any other descriptor is taken to be a socket, and
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = fd == 1 ? ::write(fd, bytes.data(), bytes.size())
                              : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the command needs of the server's configuration.
struct Settings {
  std::string hostname;  // the configured host name, else this machine's
  std::string dialHost;  // where the plain SMTP listener answers
  std::string dialPort;
  std::string queueDir;
  bool fromFile = false;  // the configuration file was read
};

// Prefers a name with a dot: first the kernel's own, then the resolver's canonical name. If
// neither has one, the short name is returned as it is; "localhost" appears only when gethostname
// fails.
std::string machineName() {
  std::array<char, 256> name{};
  // One byte less than the zeroed array is offered, so the name stays terminated even if it is cut
  // short.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  std::string host = name.data();
  if (host.find('.') != std::string::npos) return host;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname != nullptr && std::strchr(res->ai_canonname, '.') != nullptr) {
      host = res->ai_canonname;
    }
    ::freeaddrinfo(res);
  }
  return host;
}

// The listener's address turned into one to dial: a wildcard host is
// reached on loopback.
void setDial(Settings& s, std::string_view listen) {
  std::string host, port;
  // Brackets keep an IPv6 host's colons apart from the port's: "[::1]:2525" has its "]" at index
  // 4, giving the host "::1" from index 1 and the port "2525" from index 6. Without a closing
  // bracket the host stays empty and becomes loopback below.
  if (listen.starts_with('[')) {
    const size_t close = listen.find(']');
    host = std::string(listen.substr(1, close == std::string_view::npos ? 0 : close - 1));
    if (close != std::string_view::npos && close + 1 < listen.size()) {
      port = std::string(listen.substr(close + 2));
    }
  } else if (const size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = std::string(listen.substr(0, colon));
    port = std::string(listen.substr(colon + 1));
  } else {
    host = std::string(listen);
  }
  if (host.empty() || host == "0.0.0.0" || host == "*" || host == "localhost") host = "127.0.0.1";
  if (host == "::") host = "::1";
  s.dialHost = host;
  s.dialPort = port.empty() ? "25" : port;
}

// Reads the configuration as the server would find it, without compiling
// it: only the listener, the host name and the queue are needed, and the
// caller may not be able to read key or password files. The default file
// unreadable (a user without the postern group) means the defaults; a file
// named by the caller must be read. EX_CONFIG after saying why.
int loadSettings(const SendmailArgs& args, Settings& s) {
  std::string path = args.configPath;
  if (path.empty()) {
    // The -C path comes first, then the environment. An empty POSTERN_CONFIG counts as unset, so
    // it leads to the default file and its more lenient handling.
    if (const char* env = std::getenv("POSTERN_CONFIG"); env != nullptr) path = env;
  }
  const bool named = !path.empty();
  if (!named) path = kDefaultConfig;
  config::Root root;
  if (auto text = base::ReadFile(path)) {
    auto parsed = config::ParseYAML(*text);
    if (!parsed) {
      say("configuration " + path + ": " + parsed.error().Message());
      return EX_CONFIG;
    }
    root = std::move(*parsed);
    s.fromFile = true;
  } else if (named) {
    say("cannot read the configuration: " + text.error().Message());
    return EX_CONFIG;
  }
  const auto& server = root.Server;
  const bool dev = server.DevMode || root.DevMode.Enabled;
  std::string listen(base::TrimSpace(server.Listen));
  // The development listener replaces the normal one only when development mode is on and the
  // address is not blank; otherwise server.Listen still applies, and the built-in port is the last
  // resort.
  if (dev && !base::TrimSpace(root.DevMode.SmtpListen).empty()) {
    listen = std::string(base::TrimSpace(root.DevMode.SmtpListen));
  }
  if (listen.empty()) listen = dev ? ":2525" : ":25";
  setDial(s, listen);
  s.hostname = std::string(base::TrimSpace(server.Hostname));
  if (s.hostname.empty()) s.hostname = machineName();
  s.queueDir = std::string(base::TrimSpace(server.QueuePath));
  // A relative path is resolved against the directory the command is run from.
  if (s.queueDir.empty()) s.queueDir = "./queue";
  return 0;
}

// One connection to the server's listener.
class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty on success, else why not.
  std::string Dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number: a service name such as "smtp" makes getaddrinfo fail instead of
    // being looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return gai_strerror(rc);
    }
    std::string why = "no address";
    // Addresses are tried in the resolver's order until one connects. On failure why holds the
    // reason of the last one tried, and "no address" remains only if the list was empty.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        why = std::strerror(errno);
        continue;
      }
      if (connectWithin(fd, ai, why)) {
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) return why;
    // Set only on the connected socket, which is in blocking mode again by now. A recv or send
    // that runs out of time fails, which readLine and writeAll report as false.
    const timeval tv{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return "";
  }

  // Exposed for relayDialogue, which polls the socket itself. The descriptor still belongs to this
  // object and must not be closed by the caller.
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) { return writeAll(fd_, bytes); }

  // One whole reply; its lines joined by "\n". Code 0: the connection
  // failed or the reply made no sense (text says which).
  struct Reply {
    int code = 0;
    std::string text;
    std::vector<std::string> lines;
  };
  // Collects lines until one is marked as final. A connection that fails halfway yields code 0
  // even if earlier lines carried a code, so a partial reply is never taken for an answer; its
  // text is kept for the error message.
  Reply Read() {
    Reply r;
    while (true) {
      std::string line;
      if (!readLine(line)) {
        r.code = 0;
        r.text = r.lines.empty() ? "the server closed the connection" : r.text;
        return r;
      }
      const std::string_view bare = deliver::trimLineEnd(line);
      r.lines.emplace_back(bare);
      r.text += (r.text.empty() ? "" : "\n") + std::string(bare);
      if (deliver::isFinalReplyLine(bare)) {
        r.code = deliver::parseSMTPCode(bare).value_or(0);
        if (r.code == 0) r.text = "a reply without a code: " + std::string(bare);
        return r;
      }
    }
  }

  Reply Command(const std::string& line) {
    // A failed send is reported as a reply with code 0, so callers need only one check and
    // statusOf turns it into a temporary failure.
    if (!Send(line + "\r\n")) return {0, "the connection failed while sending", {}};
    return Read();
  }

 private:
  static bool connectWithin(int fd, addrinfo* ai, std::string& why) {
    // The original flags are kept so that blocking mode can be restored after connecting: the
    // reads and writes that follow rely on blocking calls bounded by the socket timeouts. The
    // failure paths skip this, as Dial closes the descriptor then.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect usually returns EINPROGRESS and completes later, when the socket
    // becomes writable. Writable does not mean connected, so the outcome is fetched with SO_ERROR.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, kConnectTimeoutSeconds * 1000);
      if (rc == 0) {
        why = "timed out";
        return false;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // Puts the socket's error where an immediate connect failure leaves its own, so the one
      // strerror below serves both cases.
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
      why = std::strerror(errno);
      return false;
    }
    ::fcntl(fd, F_SETFL, flags);
    return true;
  }

  // One recv may bring several lines or part of one. Whatever follows the newline stays in buf_
  // for the next call, so the buffer must live as long as the connection.
  bool readLine(std::string& line) {
    while (true) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      // Checked only while no newline is buffered, so it bounds a line that never ends: buf_ can
      // exceed the limit by at most one 4096-byte chunk.
      if (buf_.size() > deliver::kMaxReplyLine) return false;
      std::array<char, 4096> chunk{};
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk.data(), static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// The calling user's login name and the first field of its GECOS entry.
struct Caller {
  std::string login;
  std::string name;
};

Caller callingUser() {
  Caller c;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
    c.login = pw->pw_name != nullptr ? pw->pw_name : "";
    std::string gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    // The first GECOS field ends at a comma: "Web Admin,Room 5" gives "Web Admin". Without a comma
    // find returns npos and the whole entry is used.
    c.name = gecos.substr(0, gecos.find(','));
  }
  // A user id without a passwd entry still needs a usable local part, so id 1000 becomes
  // "uid1000".
  if (c.login.empty()) c.login = "uid" + std::to_string(::getuid());
  return c;
}

// A bare local name ("root", "www-data") is qualified with the host name.
std::string qualified(const std::string& address, const std::string& hostname) {
  // An empty address is the null sender and must stay empty; adding the host name would turn it
  // into "@host".
  if (address.empty() || address.find('@') != std::string::npos) return address;
  return address + "@" + hostname;
}

std::string newMessageID(const std::string& hostname) {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string tag;
  // Each step keeps the low four bits of a random number as one hex digit, 64 bits in all.
  // Together with the time and the process id this keeps apart messages made within the same
  // second.
  for (int i = 0; i < 16; ++i) tag += kHex[random() & 15];
  return "<" + std::to_string(base::Time::Now().unix_seconds) + "." +
         std::to_string(::getpid()) + "." + tag + "@" + hostname + ">";
}

// Appends to out until end of input. On false errno still holds the read's error, which
// deliverMessage puts in its message.
bool readStdin(std::string& out) {
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t n = ::read(0, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk.data(), static_cast<size_t>(n));
  }
}

// An IPv6 host is bracketed so the port stays readable: "::1" and "25" give "[::1]:25".
std::string where(const Settings& s) {
  return (s.dialHost.find(':') != std::string::npos ? "[" + s.dialHost + "]" : s.dialHost) + ":" +
         s.dialPort;
}

// A refusal's status: 4xx and a failed connection are temporary (the
// caller keeps the message and tries again), 5xx permanent.
int statusOf(int code, int permanent) { return code >= 500 && code < 600 ? permanent : EX_TEMPFAIL; }

// Read joins the lines of a reply with "\n"; spaces in their place keep each diagnostic on one
// line of standard error.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// Prepares the whole message and the recipient list before dialling, so a usage or input error
// never opens a connection. After that each SMTP step must succeed before the next, and the exit
// status tells the caller whether a retry makes sense.
int deliverMessage(const SendmailArgs& args, const Settings& s) {
  std::string input;
  if (!readStdin(input)) {
    say("cannot read the message: " + std::string(std::strerror(errno)));
    return EX_IOERR;
  }
  const ReadInput read = NormalizeInput(input, args.dotEndsMessage);
  input.clear();

  const Caller caller = callingUser();
  std::string sender;
  if (args.senderGiven) {
    // "<>" and an empty argument both mean the null sender. Other addresses lose one pair of
    // enclosing angle brackets, so "<root>" becomes "root" and is then qualified with the host
    // name.
    sender = args.sender == "<>" ? "" : std::string(deliver::trimLineEnd(args.sender));
    if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>') {
      sender = sender.substr(1, sender.size() - 2);
    }
    sender = qualified(sender, s.hostname);
  } else {
    sender = caller.login + "@" + s.hostname;
  }
  // The address goes into the MAIL command, where a line break would end the command early and
  // start another.
  if (deliver::hasLineBreak(sender)) {
    say("the sender address has a line break");
    return EX_USAGE;
  }

  PrepareOptions opts;
  opts.recipientsFromHeaders = args.recipientsFromHeaders;
  // PrepareMessage gets a real address even for the null sender, while the MAIL command below
  // still uses the empty one.
  opts.sender = sender.empty() ? caller.login + "@" + s.hostname : sender;
  // The caller's own name is used only when neither a name nor a sender was given: with another
  // sender address it could name the wrong person.
  opts.fullName = args.fullName.empty() && !args.senderGiven ? caller.name : args.fullName;
  opts.date = base::FormatRFC5322(base::Time::Now());
  opts.messageID = newMessageID(s.hostname);
  const Prepared prepared = PrepareMessage(read.message, opts);

  std::vector<std::string> recipients;
  std::set<std::string> seen;
  for (const auto* list : {&args.recipients, &prepared.recipients}) {
    for (const auto& r : *list) {
      std::string address = qualified(r, s.hostname);
      if (deliver::hasLineBreak(address)) continue;
      // Duplicates are found without regard to case, across the arguments and the headers
      // together. The first spelling is the one sent and the order is kept: "Root@host" followed
      // by "root@host" leaves "Root@host".
      if (seen.insert(base::ToLower(address)).second) recipients.push_back(std::move(address));
    }
  }
  if (recipients.empty()) {
    say(args.recipientsFromHeaders ? "no recipient addresses found in the message header"
                                   : "no recipients given");
    return args.recipientsFromHeaders ? EX_DATAERR : EX_USAGE;
  }

  const std::string notSent = "; the message was not sent";
  Connection conn;
  if (const std::string why = conn.Dial(s.dialHost, s.dialPort); !why.empty()) {
    say("cannot reach the mail server at " + where(s) + ": " + why + notSent);
    return EX_TEMPFAIL;
  }
  // Common exit for a refused step: prints the server's answer, says goodbye without looking at
  // the reply, and maps the code. A greeting of 554 thus gives EX_UNAVAILABLE, one of 421
  // EX_TEMPFAIL.
  auto failed = [&](const std::string& step, const Connection::Reply& r, int permanent) {
    say(step + ": " + (r.code == 0 ? r.text : oneLine(r.text)) + notSent);
    conn.Command("QUIT");
    return statusOf(r.code, permanent);
  };
  auto r = conn.Read();
  if (r.code != 220) return failed("the mail server at " + where(s) + " greeted", r, EX_UNAVAILABLE);
  deliver::EhloOffer offer;
  r = conn.Command("EHLO " + s.hostname);
  if (r.code == 250) {
    // Starts at 1 because the first line of an EHLO reply is the server's greeting, not an
    // extension.
    for (size_t i = 1; i < r.lines.size(); ++i) deliver::noteEhloLine(r.lines[i], offer);
  } else if (r.code >= 500 && r.code < 600) {
    // Only a permanent refusal suggests a server without EHLO; a temporary one or a lost
    // connection fails below. After HELO the offer keeps its defaults, as no extension was
    // announced.
    r = conn.Command("HELO " + s.hostname);
  }
  if (r.code != 250) return failed("EHLO", r, EX_UNAVAILABLE);

  // A 7-bit body needs no declaration; an 8-bit one is declared where the
  // server takes the keyword, and sent as it is otherwise.
  deliver::EhloOffer declared = offer;
  declared.EightBitMIME = offer.EightBitMIME && read.eightBit;
  r = conn.Command(deliver::mailCommand(sender, prepared.message.size(), declared, true));
  if (r.code / 100 != 2) return failed("sender <" + sender + ">", r, EX_DATAERR);

  std::vector<std::string> refused, deferred;
  size_t accepted = 0;
  for (const auto& rcpt : recipients) {
    r = conn.Command("RCPT TO:" + deliver::formatSMTPPath(rcpt));
    if (r.code / 100 == 2) {
      ++accepted;
    } else if (r.code >= 500 && r.code < 600) {
      refused.push_back(rcpt + ": " + oneLine(r.text));
    } else {
      // Anything neither accepted nor permanently refused lands here, including a lost connection.
      // With code 0 the remaining recipients are not tried, since no further command could
      // succeed.
      deferred.push_back(rcpt + ": " + (r.code == 0 ? r.text : oneLine(r.text)));
      if (r.code == 0) break;
    }
  }
  // A recipient put off means the caller tries the whole message again:
  // sending it to the others now would give them a second copy then.
  if (!deferred.empty() || accepted == 0) {
    for (const auto& line : refused) say(line);
    for (const auto& line : deferred) say(line);
    say(std::string(deferred.empty() ? "every recipient was refused" : "a recipient was put off") +
        notSent);
    // RSET drops the transaction, with any recipients already accepted, before QUIT ends the
    // session.
    conn.Command(deferred.empty() ? "QUIT" : "RSET");
    if (!deferred.empty()) conn.Command("QUIT");
    // One deferred recipient outweighs any refused ones: the caller is told to retry, and
    // permanent refusals will show up again then.
    return deferred.empty() ? EX_NOUSER : EX_TEMPFAIL;
  }

  r = conn.Command("DATA");
  if (r.code != 354) return failed("DATA", r, EX_DATAERR);
  std::string wire;
  // SMTP ends a message with a line holding a single dot, so body lines that begin with a dot have
  // to be altered in transit. The size declared in MAIL is that of the message before this step.
  deliver::DotStuffer stuffer;
  stuffer.Feed(prepared.message, wire);
  stuffer.Finish(wire);
  if (!conn.Send(wire)) {
    say("the connection failed while sending the message" + notSent);
    return EX_TEMPFAIL;
  }
  r = conn.Read();
  if (r.code / 100 != 2) return failed("the message", r, EX_DATAERR);
  conn.Command("QUIT");
  // The message has been accepted at this point, yet the status is a failure so that the refused
  // addresses do not go unnoticed.
  if (!refused.empty()) {
    for (const auto& line : refused) say(line);
    say("the message went to the other recipients only");
    return EX_NOUSER;
  }
  return 0;
}

// -bs: the caller's SMTP dialogue, passed both ways as it is until the
// server closes the connection.
int relayDialogue(const Settings& s) {
  Connection conn;
  if (const std::string why = conn.Dial(s.dialHost, s.dialPort); !why.empty()) {
    // The caller is an SMTP client reading standard output, so it gets a proper 421 reply in place
    // of the greeting; the line for people goes to standard error.
    writeAll(1, "421 4.3.2 " + s.hostname + " mail system unavailable\r\n");
    say("cannot reach the mail server at " + where(s) + ": " + why);
    return EX_TEMPFAIL;
  }
  bool inputOpen = true;
  std::array<char, 65536> chunk{};
  while (true) {
    // poll ignores a negative descriptor, so once input has ended standard input drops out of the
    // wait while the server's replies are still passed on.
    std::array<pollfd, 2> fds{pollfd{conn.fd(), POLLIN, 0}, pollfd{inputOpen ? 0 : -1, POLLIN, 0}};
    // The limit is on silence from both sides together: traffic in either direction starts the 600
    // seconds again.
    const int rc = ::poll(fds.data(), fds.size(), kReplyTimeoutSeconds * 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      say("the SMTP dialogue stalled");
      return EX_TEMPFAIL;
    }
    // Tests for any event, not just POLLIN, so a hang-up or error also reaches recv, which reports
    // it and ends the loop.
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(conn.fd(), chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // the server ended the dialogue
      if (!writeAll(1, std::string_view(chunk.data(), static_cast<size_t>(n)))) return EX_IOERR;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(0, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of input closes only the sending half, so the server sees the end while its last
        // replies can still arrive. The loop then runs until the server closes.
        inputOpen = false;
        ::shutdown(conn.fd(), SHUT_WR);
      } else if (!conn.Send(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
        say("the connection to the mail server failed");
        return EX_TEMPFAIL;
      }
    }
  }
}

// Text already as wide as the column is returned whole, never cut: "512" at width 8 gets five
// spaces in front, a nine-digit size shifts its row.
std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// -bp: what waits in the queue, oldest first within each state.
int listQueue(const Settings& s) {
  struct stat st {};
  if (::stat(s.queueDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const bool denied = errno == EACCES;
    say("no queue at " + s.queueDir + (denied ? ": permission denied" : ""));
    return denied ? EX_NOPERM : EX_CONFIG;
  }
  auto repo = queue::NewRepository(s.queueDir);
  if (!repo) {
    say("cannot open the queue: " + repo.error().Message());
    return EX_NOPERM;
  }
  static constexpr std::array<queue::State, 3> kWaiting = {
      queue::State::Incoming, queue::State::Active, queue::State::Deferred};
  auto listing = queue::List(*repo, kWaiting, 0, SIZE_MAX);
  if (!listing) {
    say("cannot read the queue: " + listing.error().Message());
    return EX_NOPERM;
  }
  if (listing->Messages.empty()) {
    writeAll(1, "Mail queue is empty\n");
    return 0;
  }
  // Identifiers are 36 characters: the columns are set by them.
  std::string out = "-Queue ID---------------------------- -State-- --Size-- "
                    "----Arrival Time--------------- -Sender/Recipient-------\n";
  int64_t bytes = 0;
  for (const auto& m : listing->Messages) {
    bytes += m.Size;
    const std::string sender = m.Meta.Envelope.MailFrom.empty() ? "MAILER-DAEMON"
                                                                : m.Meta.Envelope.MailFrom;
    std::string state(queue::StateName(m.InState));
    // Pads short state names to eight characters; taking the larger of the two sizes keeps resize
    // from cutting a longer one.
    state.resize(std::max<size_t>(state.size(), 8), ' ');
    out += m.QueueID + " " + state + " " + padLeft(std::to_string(m.Size), 8) + " " +
           (m.Meta.CreatedAt.IsZero() ? std::string("-") : base::FormatRFC5322(m.Meta.CreatedAt)) +
           "  " + sender + "\n";
    if (!m.Meta.LastError.empty()) out += "    (" + oneLine(m.Meta.LastError) + ")\n";
    if (m.Meta.Envelope.RcptTo) {
      for (const auto& rcpt : *m.Meta.Envelope.RcptTo) out += std::string(8, ' ') + rcpt + "\n";
    }
    out += "\n";
  }
  const size_t n = listing->Messages.size();
  // Rounds up to whole kilobytes: 1 byte counts as 1, 1024 bytes as 1 and 1025 as 2.
  out += "-- " + std::to_string((bytes + 1023) / 1024) + " Kbytes in " + std::to_string(n) +
         (n == 1 ? " Request.\n" : " Requests.\n");
  writeAll(1, out);
  return 0;
}

}  // namespace

std::optional<int> RunIfSendmail(int argc, char** argv) {
  const std::vector<std::string> rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  size_t skip = 0;
  // No value means this is not a sendmail call, and run goes on to start the server. Otherwise
  // skip says how many leading arguments to leave out before the rest are parsed.
  if (!IsSendmailCommand(argc > 0 ? argv[0] : "", rest, program, skip)) return std::nullopt;
  const SendmailParse parsed =
      ParseSendmailArgs(program, std::vector<std::string>(rest.begin() + skip, rest.end()));
  if (!parsed.error.empty()) {
    say(parsed.error);
    return EX_USAGE;
  }
  const SendmailArgs& args = parsed.args;
  // Returns before the configuration is read, so this mode succeeds even where the file is missing
  // or broken.
  if (args.mode == SendmailArgs::Mode::Nothing) return 0;
  // A caller that stops reading (-bs, mailq | head) ends the output, not
  // the process without a word.
  ::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  if (const int status = loadSettings(args, settings); status != 0) return status;
  switch (args.mode) {
    case SendmailArgs::Mode::SMTP:
      return relayDialogue(settings);
    case SendmailArgs::Mode::ListQueue:
      return listQueue(settings);
    default:
      return deliverMessage(args, settings);
  }
}

}  // namespace postern::server
