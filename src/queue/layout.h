// Names inside the queue directory: the four state directories and the file
// names of one message. Internal to the queue package; pure string work, so
// it cannot fail and is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postern::queue {

inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kDeferred = "deferred";
inline constexpr std::string_view kBounce = "bounce";

inline constexpr std::string_view kEmlSuffix = ".eml";
inline constexpr std::string_view kMetaSuffix = ".meta.json";
inline constexpr std::string_view kTempSuffix = ".tmp";

std::string stateDir(const std::string& root, std::string_view state);
std::string emlPath(const std::string& dir, std::string_view id);
std::string emlTempPath(const std::string& dir, std::string_view id);
std::string metaPath(const std::string& dir, std::string_view id);
std::string metaTempPath(const std::string& dir, std::string_view id);

// The identifier a directory entry belongs to, by suffix; nullopt when the
// name does not end in it.
std::optional<std::string> stemOf(std::string_view name, std::string_view suffix);

}  // namespace postern::queue
