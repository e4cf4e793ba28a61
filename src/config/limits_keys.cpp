// The optional limits block (limits.per_user) and the mailbox keys sending
// and limits. Absent, Config::Sending is null, nothing is counted and the
// document saves byte for byte as before. Counts are non-negative integers;
// errors name the key and the bad value. yaml-cpp exceptions stay here.
#include "config/limits_keys.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "config/internal.h"

namespace postern::config {

namespace {

constexpr const char* kCountKeys[] = {"messages_per_hour", "recipients_per_hour",
                                      "recipients_per_day"};

std::optional<int64_t> UserLimitsYAML::*countMember(std::string_view key) {
  if (key == "messages_per_hour") return &UserLimitsYAML::MessagesPerHour;
  if (key == "recipients_per_hour") return &UserLimitsYAML::RecipientsPerHour;
  return &UserLimitsYAML::RecipientsPerDay;
}

std::string lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? "" : "line " + std::to_string(mark.line + 1) + ": ";
}

int lineNumber(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

base::Status wrongType(const YAML::Node& node, const std::string& field, std::string_view want) {
  const std::string found =
      node.IsScalar() ? base::Quote(node.Scalar()) : std::string(node.IsMap() ? "a mapping"
                                                                              : "a sequence");
  return base::Fail(lineOf(node) + field + ": cannot use " + found + " as " + std::string(want));
}

// A plain, non-negative decimal count.
base::Status readCount(const YAML::Node& node, const std::string& field,
                       std::optional<int64_t>& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar() || node.Tag() != "?") return wrongType(node, field, "a count");
  const std::string& text = node.Scalar();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return wrongType(node, field, "a count");
  }
  out = value;
  return {};
}

base::Status readBool(const YAML::Node& node, const std::string& field, std::optional<bool>& out) {
  if (node.IsNull()) return {};
  if (node.IsScalar() && node.Tag() == "?") {
    const std::string v = base::ToLower(node.Scalar());
    if (v == "true" || v == "yes" || v == "on") {
      out = true;
      return {};
    }
    if (v == "false" || v == "no" || v == "off") {
      out = false;
      return {};
    }
  }
  return wrongType(node, field, "a boolean");
}

// The keys of a limits mapping at path ("limits.per_user."); others are
// listed as unknown. With suspend, suspend_on_limit belongs here too.
base::Status readCounts(const YAML::Node& map, const std::string& path, UserLimitsYAML& counts,
                        std::optional<bool>* suspend, std::vector<UnknownKey>& unknown) {
  base::Status first;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
    base::Status st;
    if (std::ranges::find(kCountKeys, key) != std::end(kCountKeys)) {
      st = readCount(it->second, path + key, counts.*countMember(key));
    } else if (suspend != nullptr && key == "suspend_on_limit") {
      st = readBool(it->second, path + key, *suspend);
    } else {
      unknown.push_back(UnknownKey{path + key, lineNumber(it->first)});
    }
    if (first && !st) first = std::move(st);
  }
  return first;
}

base::Status decode(const YAML::Node& doc, Root& root, std::vector<UnknownKey>& found) {
  base::Status first;
  const auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  if (const YAML::Node block = doc["limits"]; block.IsDefined() && !block.IsNull()) {
    if (!block.IsMap()) return wrongType(block, "limits", "a mapping");
    LimitsYAML& limits = root.Limits.emplace();
    for (auto it = block.begin(); it != block.end(); ++it) {
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : "?";
      if (key != "per_user") {
        found.push_back(UnknownKey{"limits." + key, lineNumber(it->first)});
        continue;
      }
      if (it->second.IsNull()) continue;
      if (!it->second.IsMap()) {
        keep(wrongType(it->second, "limits.per_user", "a mapping"));
        continue;
      }
      PerUserLimitsYAML& perUser = limits.PerUser.emplace();
      keep(readCounts(it->second, "limits.per_user.", perUser.Counts, &perUser.SuspendOnLimit,
                      found));
    }
  }
  const YAML::Node list = doc["mailboxes"];
  if (!list.IsDefined() || !list.IsSequence()) return first;
  std::size_t i = 0;
  for (const auto& item : list) {
    if (i >= root.Mailboxes.size()) break;
    MailboxYAML& mailbox = root.Mailboxes[i];
    const std::string at = "mailboxes[" + std::to_string(i++) + "].";
    if (!item.IsMap()) continue;
    const YAML::Node node = item["limits"];
    if (!node.IsDefined() || node.IsNull()) continue;
    if (!node.IsMap()) {
      keep(wrongType(node, "mailboxes[].limits", "a mapping"));
      continue;
    }
    keep(readCounts(node, at + "limits.", mailbox.Limits.emplace(), nullptr, found));
  }
  return first;
}

// "mailboxes[12].limits" and the like: the mapping read above.
bool readHere(const std::string& path) {
  if (path == "limits") return true;
  if (!path.starts_with("mailboxes[") || !path.ends_with("].limits")) return false;
  const std::string_view index =
      std::string_view(path).substr(10, path.size() - 10 - std::string_view("].limits").size());
  return !index.empty() && std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; });
}

void encodeCounts(std::string& out, const UserLimitsYAML& counts, int at) {
  for (const char* key : kCountKeys) {
    if (const auto& value = counts.*countMember(key)) {
      out.append(static_cast<std::size_t>(at), ' ');
      out += std::string(key) + ": " + std::to_string(*value) + "\n";
    }
  }
}

bool emptyCounts(const UserLimitsYAML& counts) { return counts == UserLimitsYAML{}; }

base::Status checkCounts(const UserLimitsYAML& counts, const std::string& where) {
  for (const char* key : kCountKeys) {
    if (const auto& value = counts.*countMember(key); value && *value < 0) {
      return base::Fail(where + key + " must not be negative");
    }
  }
  return {};
}

int64_t countOr(const std::optional<int64_t>& value, int64_t fallback) {
  return value ? *value : fallback;
}

}  // namespace

base::Status decodeLimitsKeys(const YAML::Node& doc, Root& root,
                              std::vector<UnknownKey>* unknown) {
  try {
    std::vector<UnknownKey> found;
    base::Status st = decode(doc, root, found);
    if (unknown != nullptr) {
      std::erase_if(*unknown, [](const UnknownKey& k) { return readHere(k.Path); });
      unknown->insert(unknown->end(), found.begin(), found.end());
    }
    return st;
  } catch (const YAML::Exception& e) {
    return base::Fail("limits: " + e.msg);
  }
}

std::string encodeLimitsBlock(const Root& root, int step) {
  if (!root.Limits) return {};
  const LimitsYAML& limits = *root.Limits;
  if (!limits.PerUser) return "limits: {}\n";
  std::string out = "limits:\n";
  out.append(static_cast<std::size_t>(step), ' ');
  const PerUserLimitsYAML& perUser = *limits.PerUser;
  if (emptyCounts(perUser.Counts) && !perUser.SuspendOnLimit) {
    out += "per_user: {}\n";
    return out;
  }
  out += "per_user:\n";
  encodeCounts(out, perUser.Counts, 2 * step);
  if (perUser.SuspendOnLimit) {
    out.append(static_cast<std::size_t>(2 * step), ' ');
    out += *perUser.SuspendOnLimit ? "suspend_on_limit: true\n" : "suspend_on_limit: false\n";
  }
  return out;
}

std::string encodeMailboxLimits(const MailboxYAML& mailbox, int at, int step) {
  if (!mailbox.Limits) return {};
  std::string out(static_cast<std::size_t>(at), ' ');
  if (emptyCounts(*mailbox.Limits)) return out + "limits: {}\n";
  out += "limits:\n";
  encodeCounts(out, *mailbox.Limits, at + step);
  return out;
}

base::Status validateUserLimits(const Root& root) {
  if (root.Limits && root.Limits->PerUser) {
    if (auto st = checkCounts(root.Limits->PerUser->Counts, "limits.per_user."); !st) return st;
  }
  for (const MailboxYAML& mb : root.Mailboxes) {
    const std::string_view sending = base::TrimSpace(mb.Sending);
    if (!sending.empty() && sending != kSendingSuspended) {
      return base::Fail("mailbox " + base::Quote(mb.Address) + ": sending: unknown " +
                        base::Quote(mb.Sending) + " (use " + base::Quote(kSendingSuspended) +
                        " or leave it out)");
    }
    if (mb.Limits) {
      if (auto st = checkCounts(*mb.Limits, "mailbox " + base::Quote(mb.Address) + ": limits.");
          !st) {
        return st;
      }
    }
  }
  return {};
}

base::Status compileUserLimits(const Root& root, Config& cfg) {
  cfg.Sending.reset();
  if (auto st = validateUserLimits(root); !st) return st;
  SendingRules rules;
  bool any = false;
  if (root.Limits && root.Limits->PerUser) {
    const PerUserLimitsYAML& perUser = *root.Limits->PerUser;
    rules.Default.MessagesPerHour = countOr(perUser.Counts.MessagesPerHour, 0);
    rules.Default.RecipientsPerHour = countOr(perUser.Counts.RecipientsPerHour, 0);
    rules.Default.RecipientsPerDay = countOr(perUser.Counts.RecipientsPerDay, 0);
    rules.SuspendOnLimit = perUser.SuspendOnLimit.value_or(false);
    any = rules.Default.Any();
  }
  for (const MailboxYAML& mb : root.Mailboxes) {
    auto addr = NormalizeAddress(mb.Address);
    if (!addr) continue;  // validation has named it already
    if (base::TrimSpace(mb.Sending) == kSendingSuspended) {
      rules.Suspended.insert(*addr);
      any = true;
    }
    if (mb.Limits) {
      UserLimitValues own{countOr(mb.Limits->MessagesPerHour, rules.Default.MessagesPerHour),
                          countOr(mb.Limits->RecipientsPerHour, rules.Default.RecipientsPerHour),
                          countOr(mb.Limits->RecipientsPerDay, rules.Default.RecipientsPerDay)};
      any = any || own.Any();
      rules.PerMailbox.emplace(*addr, own);
    }
  }
  if (any) cfg.Sending = std::make_shared<const SendingRules>(std::move(rules));
  return {};
}

}  // namespace postern::config
