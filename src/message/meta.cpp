// Encoding and decoding of the queue metadata record. The encoder writes the
// file form byte for byte (fixed key order, omitted empty members, escaped
// HTML characters); the decoder is lenient about unknown keys and nulls but
// strict about types, and reports every problem as an error value.
#include "message/meta.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/quote.h"

namespace postern::message {

namespace json = boost::json;

namespace {

// An unset list is written as null and a set but empty one as [], and readStringList keeps the two
// apart: null leaves its target unset, while [] sets it to an empty list.
void writeStringList(base::JSONWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) w.String(item);
  w.EndArray();
}

// Null and [] differ here as in writeStringList. Within an action "kind" is written even when
// empty; the other members appear only when non-empty or true, so a plain action takes up one
// member. A missing member leaves readAction's target as it was constructed.
void writeActions(base::JSONWriter& w, const std::optional<std::vector<DeliveryAction>>& actions) {
  if (!actions) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& action : *actions) {
    w.BeginObject();
    w.Key("kind").String(action.Kind);
    if (!action.Mailbox.empty()) w.Key("mailbox").String(action.Mailbox);
    if (!action.ForwardTo.empty()) w.Key("forward_to").String(action.ForwardTo);
    if (action.Done) w.Key("done").Bool(true);
    if (action.Failed) w.Key("failed").Bool(true);
    if (!action.Detail.empty()) w.Key("detail").String(action.Detail);
    if (!action.Status.empty()) w.Key("status").String(action.Status);
    if (!action.Diagnostic.empty()) w.Key("diagnostic").String(action.Diagnostic);
    w.EndObject();
  }
  w.EndArray();
}

// Broken UTF-8 in a hand-edited file reads as U+FFFD, as the encoder would
// have written it; valid text is returned untouched.
std::string validUTF8(json::string_view s) {
  const std::string_view text(s.data(), s.size());
  std::string out;
  // Everything before start is already in out, so sound text is copied in whole runs. For the
  // bytes "a", 0xFF, "b", the loop stops at i = 1, appends "a" and U+FFFD, and sets i and start to
  // 2; the "b" is appended after the loop.
  size_t start = 0;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    // ASCII bytes stand for themselves, so the decoder is called only where a longer sequence may
    // begin.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (base::DecodeRune(text, i, len) >= 0) {
      i += len;
      continue;
    }
    out.append(text.substr(start, i - start));
    base::AppendRune(out, 0xFFFD);
    changed = true;
    // Just one byte is skipped, so a sound character right after a broken byte is still found. Two
    // stray 0xFF bytes therefore become two U+FFFD.
    ++i;
    start = i;
  }
  // Without a broken byte nothing was ever appended to out, so the answer has to come from text.
  if (!changed) return std::string(text);
  out.append(text.substr(start));
  return out;
}

// Names the JSON type for typeError. The three number kinds share one word, so a fraction given
// for an integer field is reported as a number that cannot be read as "(integer)".
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  // Each kind returns from the switch; this line gives the function a value on the path past it.
  return "value";
}

// Builds the shared wording for type mismatches. A string under "attempts" gives: meta: cannot
// read string into "attempts" (integer).
base::Error typeError(std::string_view field, std::string_view want, const json::value& got) {
  return base::Error("meta: cannot read " + std::string(kindName(got)) + " into \"" +
                     std::string(field) + "\" (" + std::string(want) + ")");
}

// Each reader leaves its target unchanged for null, as an absent member.
base::Status readString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(field, "string", v));
  // The parser lets invalid UTF-8 through, so the repair has to happen here, before the text
  // reaches a Meta.
  out = validUTF8(v.get_string());
  return {};
}

// Nothing is converted: 0, 1 and "true" are type errors, and out keeps its value then.
base::Status readBool(const json::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return std::unexpected(typeError(field, "boolean", v));
  out = v.get_bool();
  return {};
}

// Accepts whole numbers that fit int64_t. The parser holds a number with a fraction or an exponent
// as a double, so 3.0 and 1e2 are refused even though their values are whole.
base::Status readInt(const json::value& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The bound keeps the cast below from wrapping to a negative number: 9223372036854775807 would
  // pass, 9223372036854775808 falls through to the type error.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v.is_uint64() && v.get_uint64() <= kMax) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return std::unexpected(typeError(field, "integer", v));
}

// Only null counts as absent; an empty string goes to the parser like other text. A parse failure
// is returned with the field's name in front, and out is assigned only after success.
base::Status readTime(const json::value& v, std::string_view field, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(field, "timestamp", v));
  const json::string& s = v.get_string();
  auto t = base::ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) return base::FailWrap("meta: \"" + std::string(field) + "\": ", t.error());
  out = *t;
  return {};
}

base::Status readStringList(const json::value& v, std::string_view field,
                            std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(typeError(field, "list of strings", v));
  // The list is built aside, so a bad item leaves out as it was.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    // A null item leaves s empty and is still pushed: ["a", null] becomes two entries, "a" and "".
    std::string s;
    if (auto st = readString(item, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Members go straight into out, so an error can leave it partly filled. That does no harm in
// decode, which returns the error and drops the whole Meta.
base::Status readEnvelope(const json::value& v, Envelope& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError("envelope", "object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    // Starts as success, so a key that matches no branch is passed over without an error.
    base::Status st;
    if (key == "mail_from") {
      st = readString(member.value(), "mail_from", out.MailFrom);
    } else if (key == "rcpt_to") {
      st = readStringList(member.value(), "rcpt_to", out.RcptTo);
    }
    if (!st) return st;
  }
  return {};
}

base::Status readHeaders(const json::value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError("parsed_headers", "object", v));
  for (const auto& member : v.get_object()) {
    // A null header value keeps its name in the map, with an empty string.
    std::string value;
    if (auto st = readString(member.value(), "parsed_headers", value); !st) return st;
    // Names are repaired as well as values. Two names that differ only in their broken bytes can
    // become the same key, and the later one then replaces the earlier.
    out[validUTF8(member.key())] = std::move(value);
  }
  return {};
}

// A null action returns success with out untouched, so readDelivery still adds an entry for it,
// holding the values of a fresh DeliveryAction.
base::Status readAction(const json::value& v, DeliveryAction& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError("actions", "object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    base::Status st;
    if (key == "kind") {
      st = readString(member.value(), "kind", out.Kind);
    } else if (key == "mailbox") {
      st = readString(member.value(), "mailbox", out.Mailbox);
    } else if (key == "forward_to") {
      st = readString(member.value(), "forward_to", out.ForwardTo);
    } else if (key == "done") {
      st = readBool(member.value(), "done", out.Done);
    } else if (key == "failed") {
      st = readBool(member.value(), "failed", out.Failed);
    } else if (key == "detail") {
      st = readString(member.value(), "detail", out.Detail);
    } else if (key == "status") {
      st = readString(member.value(), "status", out.Status);
    } else if (key == "diagnostic") {
      st = readString(member.value(), "diagnostic", out.Diagnostic);
    }
    if (!st) return st;
  }
  return {};
}

base::Status readDelivery(const json::value& v, std::optional<DeliveryState>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError("delivery", "object", v));
  // Filled aside and moved into out at the end, so out becomes set only when the whole object was
  // readable. An empty object also sets it, unlike null.
  DeliveryState state;
  // A missing "actions" and a null one are treated alike: state.Actions stays as constructed. The
  // encoder writes null for an unset list, so this has to be accepted.
  if (const json::value* actions = v.get_object().if_contains("actions");
      actions != nullptr && !actions->is_null()) {
    if (!actions->is_array()) return std::unexpected(typeError("actions", "list", *actions));
    std::vector<DeliveryAction> list;
    list.reserve(actions->get_array().size());
    for (const auto& item : actions->get_array()) {
      // A new action for each item keeps members left out of one from taking the values of the
      // item before.
      DeliveryAction action;
      if (auto st = readAction(item, action); !st) return st;
      list.push_back(std::move(action));
    }
    state.Actions = std::move(list);
  }
  // Null needs no test here, since readBool ignores it.
  if (const json::value* legacy = v.get_object().if_contains("legacy"); legacy != nullptr) {
    if (auto st = readBool(*legacy, "legacy", state.Legacy); !st) return st;
  }
  out = std::move(state);
  return {};
}

// Parses the text and hands each known member to the reader for its type. The first failure ends
// the decoding, and no partly read Meta is returned.
base::Result<Meta> decode(std::string_view text) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // repaired to U+FFFD by validUTF8
  boost::system::error_code ec;
  // The error code overload reports bad syntax through ec instead of throwing. root owns the
  // parsed strings, so the key views below are valid while it lives.
  const json::value root = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return base::Fail("meta: invalid JSON: " + ec.message());
  if (!root.is_object()) return std::unexpected(typeError("meta", "object", root));

  Meta meta;
  // No member is required: "{}" decodes to a Meta as constructed. A caller that needs a queue id
  // or recipients has to check for them.
  for (const auto& member : root.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const json::value& v = member.value();
    base::Status st;
    if (key == "queue_id") {
      st = readString(v, key, meta.QueueID);
    } else if (key == "created_at") {
      st = readTime(v, key, meta.CreatedAt);
    } else if (key == "envelope") {
      st = readEnvelope(v, meta.Envelope);
    } else if (key == "parsed_headers") {
      st = readHeaders(v, meta.ParsedHeaders);
    } else if (key == "attempts") {
      st = readInt(v, key, meta.Attempts);
    } else if (key == "next_attempt") {
      st = readTime(v, key, meta.NextAttempt);
    } else if (key == "last_error") {
      st = readString(v, key, meta.LastError);
    } else if (key == "last_smtp_response") {
      st = readString(v, key, meta.LastResponse);
    } else if (key == "delivery") {
      st = readDelivery(v, meta.Delivery);
    } else if (key == "notice_id") {
      st = readString(v, key, meta.NoticeID);
    } else if (key == "notice_queued") {
      st = readBool(v, key, meta.NoticeQueued);
    } else if (key == "dkim_domain") {
      st = readString(v, key, meta.DKIMDomain);
    }
    if (!st) return std::unexpected(st.error());
  }
  return meta;
}

}  // namespace

// Keys written here must match those decode, readEnvelope, readAction and readDelivery compare
// against; a key changed on one side alone would be skipped as unknown when read, and its value
// lost without an error.
std::string EncodeMeta(const Meta& meta) {
  base::JSONWriter w(2, true);
  w.BeginObject();
  w.Key("queue_id").String(meta.QueueID);
  w.Key("created_at").String(base::FormatRFC3339Nano(meta.CreatedAt));
  w.Key("envelope").BeginObject();
  w.Key("mail_from").String(meta.Envelope.MailFrom);
  w.Key("rcpt_to");
  writeStringList(w, meta.Envelope.RcptTo);
  w.EndObject();
  if (!meta.ParsedHeaders.empty()) {
    w.Key("parsed_headers").BeginObject();
    for (const auto& [name, value] : meta.ParsedHeaders) w.Key(name).String(value);
    w.EndObject();
  }
  w.Key("attempts").Int(meta.Attempts);
  w.Key("next_attempt").String(base::FormatRFC3339Nano(meta.NextAttempt));
  if (!meta.LastError.empty()) w.Key("last_error").String(meta.LastError);
  if (!meta.LastResponse.empty()) w.Key("last_smtp_response").String(meta.LastResponse);
  // Presence decides, not content: a set delivery state without actions is still written, so that
  // it is read back as set.
  if (meta.Delivery) {
    w.Key("delivery").BeginObject();
    w.Key("actions");
    writeActions(w, meta.Delivery->Actions);
    if (meta.Delivery->Legacy) w.Key("legacy").Bool(true);
    w.EndObject();
  }
  if (!meta.NoticeID.empty()) w.Key("notice_id").String(meta.NoticeID);
  if (meta.NoticeQueued) w.Key("notice_queued").Bool(true);
  if (!meta.DKIMDomain.empty()) w.Key("dkim_domain").String(meta.DKIMDomain);
  w.EndObject();
  return w.Take();
}

// Turns exceptions from decode into error values. The parameter json hides the namespace alias of
// the same name in this function, which is one reason to keep the parsing in decode.
base::Result<Meta> DecodeMeta(std::string_view json) {
  try {
    return decode(json);
  } catch (const std::exception& e) {
    // Only allocation failure can get here; keep it inside the package.
    return base::Fail(std::string("meta: ") + e.what());
  }
}

}  // namespace postern::message
