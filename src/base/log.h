// Structured logging: one JSON object per line ("time", "level", "msg", then
// the event's attributes in call order), written with one write(2) under a
// mutex so lines from concurrent tasks never interleave. Events below the
// logger's minimum level cost one comparison.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace postern::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// An attribute value. It only borrows strings: build attributes inside the
// logging call so that everything they point to outlives the call.
class LogValue {
 public:
  enum class Kind { String, Int, Uint, Bool, Time, Null };

  LogValue() : kind_(Kind::Null) {}
  LogValue(std::string_view s) : kind_(Kind::String), str_(s) {}
  LogValue(const std::string& s) : kind_(Kind::String), str_(s) {}
  LogValue(const char* s) : kind_(Kind::String), str_(s) {}
  LogValue(const Error& e) : kind_(Kind::String), str_(e.Message()) {}
  LogValue(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  LogValue(const Time& t) : kind_(Kind::Time), time_(t) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogValue(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogValue(T v) : kind_(Kind::Uint), uint_(static_cast<uint64_t>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t integer() const { return int_; }
  uint64_t uinteger() const { return uint_; }
  const Time& time() const { return time_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  Time time_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

class Logger {
 public:
  virtual ~Logger() = default;

  void Debug(std::string_view msg, LogAttrs attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, LogAttrs attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) { Log(Level::Error, msg, attrs); }

  void Log(Level level, std::string_view msg, LogAttrs attrs);
  bool Enabled(Level level) const { return level >= min_; }

 protected:
  Logger(int fd, Level min) : fd_(fd), min_(min) {}
  virtual std::string format(Level level, std::string_view msg, LogAttrs attrs) const = 0;
  // Another logger that takes this one's lines instead, or none.
  virtual Logger* forwardTo() const { return nullptr; }

 private:
  int fd_;
  Level min_;
  std::mutex mu_;
};

// The process's structured logger: JSON lines on fd (standard output by default).
std::unique_ptr<Logger> NewJSONLogger(int fd = 1, Level min = Level::Info);

// Plain text lines ("<time> INFO msg key=value") on standard error, for
// components that are given no logger.
Logger& DefaultLogger();

// Sends what the default logger is given to target instead (none: back to
// plain text on standard error), so that every line of the process can be
// one JSON object on standard output (server.unified_log). target must live
// until it is replaced. Safe from any thread.
void ForwardDefaultLogger(Logger* target);

// The logger to use when a component may have been given none.
inline Logger& OrDefault(Logger* log) { return log != nullptr ? *log : DefaultLogger(); }

std::string_view LevelName(Level level);

// What an exception caught as a pointer says: what() of a std::exception,
// "unknown exception" for anything else, "" for none. For the completion
// handlers of detached tasks, which must not drop a failure unheard.
std::string ExceptionText(const std::exception_ptr& failure);

// The completion of a task started on its own (co_spawn): an exception that
// ended it is logged at ERROR as event, with its text under "err"; a normal
// end is the task's own to report. log must outlive the task; event is a
// literal.
struct LogIfThrown {
  Logger* log;
  std::string_view event;
  void operator()(const std::exception_ptr& failure) const {
    if (failure) log->Error(event, {{"err", ExceptionText(failure)}});
  }
};

}  // namespace postern::base
