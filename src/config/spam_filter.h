// The spam_filter block of the configuration: the content filter asked
// before a message is acknowledged, as written and as compiled.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace postern::config {

// The content filter asked before a message is acknowledged. Optional
// block; each key but rspamd_url is written back only when the file set it.
struct SpamFilterYAML {
  std::string RspamdURL;           // "http://127.0.0.1:11333"
  std::string Timeout;             // the whole check; "10s" when empty
  std::string OnError;             // "accept" (the default when empty) or "tempfail"
  std::optional<bool> SkipAuthenticated;  // true when absent
};

inline constexpr std::chrono::milliseconds kDefaultSpamFilterTimeout{10'000};

// The compiled spam_filter block.
struct SpamFilterSettings {
  std::string URL;  // http://host[:port], trimmed, without a trailing "/"
  std::chrono::milliseconds Timeout = kDefaultSpamFilterTimeout;
  bool TempfailOnError = false;   // on_error: tempfail
  bool SkipAuthenticated = true;  // a logged-in client's mail is not checked
};

}  // namespace postern::config
