// JSON-lines and plain-text loggers; see log.h.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "base/json.h"
#include "base/quote.h"

namespace postern::base {

// Turns each event into one line and writes it to a file descriptor. Log hands the event to a
// forwarding target if there is one; otherwise it checks the level, has the subclass format the
// line, and writes it under the mutex. The default logger is a text logger whose target is a
// process-wide atomic pointer, read anew for each event, so redirecting it needs no change in its
// callers.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// An exception_ptr cannot be inspected directly, so it is rethrown here and caught by type. The
// text is returned as a copy that does not depend on the exception's lifetime.
std::string ExceptionText(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Logger::Log(Level level, std::string_view msg, LogAttrs attrs) {
  // Comes before the level check so that the target's own minimum decides: a Debug event passes if
  // the target admits it, though this logger starts at Info. Comparing with this stops a logger
  // that is its own target from recursing forever.
  if (Logger* to = forwardTo(); to != nullptr && to != this) return to->Log(level, msg, attrs);
  if (!Enabled(level)) return;
  // Formatting happens before the lock is taken, so threads wait only for the write itself. Lines
  // may therefore land slightly out of timestamp order.
  std::string line = format(level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line; the lock is held across the loop so that the rest
  // follows directly.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken log stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

void appendJSONValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::String: AppendJSONString(out, v.str(), false); break;
    case LogValue::Kind::Int: out += std::to_string(v.integer()); break;
    case LogValue::Kind::Uint: out += std::to_string(v.uinteger()); break;
    // Booleans are stored as 0 or 1 in the signed integer field.
    case LogValue::Kind::Bool: out += v.integer() != 0 ? "true" : "false"; break;
    case LogValue::Kind::Time: AppendJSONString(out, FormatRFC3339Nano(v.time()), false); break;
    case LogValue::Kind::Null: out += "null"; break;
  }
}

class JSONLogger final : public Logger {
 public:
  JSONLogger(int fd, Level min) : Logger(fd, min) {}

 protected:
  std::string format(Level level, std::string_view msg, LogAttrs attrs) const override {
    std::string out;
    out.reserve(128);
    out += "{\"time\":";
    AppendJSONString(out, FormatRFC3339NanoLocal(Time::Now()), false);
    out += ",\"level\":\"";
    out += LevelName(level);
    out += "\",\"msg\":";
    AppendJSONString(out, msg, false);
    for (const LogAttr& a : attrs) {
      out += ',';
      AppendJSONString(out, a.key, false);
      out += ':';
      appendJSONValue(out, a.value);
    }
    out += '}';
    return out;
  }
};

// Quotes a text value only when it would otherwise be ambiguous.
void appendTextValue(std::string& out, std::string_view s) {
  // An empty value is quoted, so it shows as "" and not as a bare key=.
  bool plain = !s.empty();
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x7f up count as not plain, so any non-ASCII text goes through Quote: a-b stays
    // bare, a=b does not.
    if (b <= ' ' || b == '"' || b == '=' || b >= 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(s);
  } else {
    out += Quote(s);
  }
}

class TextLogger : public Logger {
 public:
  TextLogger(int fd, Level min) : Logger(fd, min) {}

 protected:
  std::string format(Level level, std::string_view msg, LogAttrs attrs) const override {
    std::string out = FormatRFC3339NanoLocal(Time::Now());
    out += ' ';
    out += LevelName(level);
    out += ' ';
    out.append(msg);
    for (const LogAttr& a : attrs) {
      out += ' ';
      out.append(a.key);
      out += '=';
      switch (a.value.kind()) {
        case LogValue::Kind::String: appendTextValue(out, a.value.str()); break;
        case LogValue::Kind::Time: out += FormatRFC3339Nano(a.value.time()); break;
        default: appendJSONValue(out, a.value); break;
      }
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Logger> NewJSONLogger(int fd, Level min) {
  return std::make_unique<JSONLogger>(fd, min);
}

namespace {

// Not owned. The release store pairs with the acquire load in forwardTo, so a thread that sees the
// pointer also sees the logger fully built.
std::atomic<Logger*> defaultTarget{nullptr};

// The text logger of standard error, unless told to hand its lines on.
class DefaultTextLogger final : public TextLogger {
 public:
  DefaultTextLogger() : TextLogger(2, Level::Info) {}

 protected:
  Logger* forwardTo() const override { return defaultTarget.load(std::memory_order_acquire); }
};

}  // namespace

void ForwardDefaultLogger(Logger* target) {
  defaultTarget.store(target, std::memory_order_release);
}

Logger& DefaultLogger() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive at once.
  static DefaultTextLogger logger;
  return logger;
}

}  // namespace postern::base
