// Reading what a client sends: the name or address in the path, and the
// JSON bodies of the upserts and of the DKIM key requests. Member names are
// matched without regard to case, unknown members are ignored, and only the
// first JSON value of a body is read. Failures are values with a text for
// the client.
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "controlapi/internal.h"

namespace postern::controlapi {

namespace json = boost::json;

namespace {

// The first complete JSON value at the start of body.
base::Result<json::value> firstValue(std::string_view body) {
  // Caught before the parser runs, so a body of nothing but whitespace gets its own text instead
  // of the parser's error for incomplete input.
  if (base::TrimSpace(body).empty()) return base::Fail("invalid JSON body: empty body");
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves the rest unread, so {} followed by
  // other text is accepted; write would report the extra text as an error.
  parser.write_some(body.data(), body.size(), ec);
  // A top-level number such as 12 has no closing character, so the parser cannot know it is
  // complete until told that the input has ended. The same call turns a truncated body such as
  // {"force": into an error, so release below only meets a finished value.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return base::Fail("invalid JSON body: " + ec.message());
  return parser.release();
}

std::string typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_: return "boolean";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    // Boost.JSON keeps signed, unsigned and floating-point numbers as three separate kinds; a
    // client sees them all as one.
    default: return "number";
  }
}

// Builds the error only; callers wrap it in std::unexpected. For {"force": 1} the text is "invalid
// JSON body: force must be a boolean, not number".
base::Error wrongType(std::string_view member, std::string_view want, const json::value& got) {
  return base::Error("invalid JSON body: " + std::string(member) + " must be " + std::string(want) +
                     ", not " + typeName(got));
}

// The object a body holds: none (an empty object) for null, and for an
// empty body when emptyAllowed; any other value is refused.
base::Result<json::object> bodyObject(std::string_view body, bool emptyAllowed) {
  // Must come before firstValue, which refuses an empty body whatever the caller allows.
  if (emptyAllowed && base::TrimSpace(body).empty()) return json::object();
  auto value = firstValue(body);
  if (!value) return std::unexpected(value.error());
  // Applies whatever emptyAllowed says, so a body of null passes even where an empty one is
  // refused.
  if (value->is_null()) return json::object();
  if (!value->is_object()) {
    return base::Fail("invalid JSON body: expected an object, not " + typeName(*value));
  }
  return std::move(value->as_object());
}

}  // namespace

// Only slashes at the ends go: "/v1/domains/a.example/dkim/" gives "a.example/dkim". Inner slashes
// stay because handleDomains splits on them and the other handlers refuse them.
std::string pathRemainder(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(base::TrimSpace(path));
}

// An unset LocalDelivery is distinct from false: handleDomainUpsert turns unset into true.
base::Result<DomainRequest> decodeDomainRequest(std::string_view body) {
  DomainRequest req;
  auto object = bodyObject(body, true);
  if (!object) return std::unexpected(object.error());
  // Members are applied in order, so the last of repeated names wins.
  for (const auto& member : *object) {
    if (!base::EqualFold(member.key(), "localDelivery")) continue;
    const json::value& v = member.value();
    // Null undoes an earlier spelling of the member: {"localDelivery": false, "LOCALDELIVERY":
    // null} ends unset.
    if (v.is_null()) {
      req.LocalDelivery.reset();
    } else if (v.is_bool()) {
      req.LocalDelivery = v.as_bool();
    } else {
      return std::unexpected(wrongType("localDelivery", "a boolean", v));
    }
  }
  return req;
}

base::Result<AliasRequest> decodeAliasRequest(std::string_view body) {
  AliasRequest req;
  auto object = bodyObject(body, true);
  if (!object) return std::unexpected(object.error());
  for (const auto& member : *object) {
    if (!base::EqualFold(member.key(), "destinations")) continue;
    const json::value& v = member.value();
    // Cleared before the null check, so a repeated member replaces the earlier list instead of
    // adding to it, and null leaves the list empty.
    req.Destinations.clear();
    if (v.is_null()) continue;
    if (!v.is_array()) return std::unexpected(wrongType("destinations", "an array of strings", v));
    for (const auto& item : v.as_array()) {
      if (!item.is_string()) {
        // Passes the element, not the array, so ["a", 5] is reported as "not number".
        return std::unexpected(wrongType("destinations", "an array of strings", item));
      }
      req.Destinations.emplace_back(item.as_string());
    }
  }
  return req;
}

base::Result<MailboxRequest> decodeMailboxRequest(std::string_view body) {
  // Unlike the other decoders, this one refuses an empty body; {} is accepted and leaves each
  // member at its default.
  auto object = bodyObject(body, false);
  if (!object) return std::unexpected(object.error());
  MailboxRequest req;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const json::value& v = member.value();
    if (base::EqualFold(key, "deliveryMode")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(wrongType("deliveryMode", "a string", v));
      // Any string is accepted here; handleMailboxUpsert only compares it with "local_inbox".
      req.DeliveryMode = std::string(v.as_string());
    } else if (base::EqualFold(key, "localInbox") || base::EqualFold(key, "keepLocalCopy")) {
      // Null is skipped rather than applied, so a value set by an earlier spelling of the name
      // stands.
      if (v.is_null()) continue;
      const bool inbox = base::EqualFold(key, "localInbox");
      if (!v.is_bool()) {
        return std::unexpected(wrongType(inbox ? "localInbox" : "keepLocalCopy", "a boolean", v));
      }
      (inbox ? req.LocalInbox : req.KeepLocalCopy) = v.as_bool();
    } else if (base::EqualFold(key, "password")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(wrongType("password", "a string", v));
      // Absent and empty must stay distinct: handleMailboxUpsert keeps the stored password when
      // this is unset, but removes it when this is "".
      req.Password = std::string(v.as_string());
    } else if (base::EqualFold(key, "forwardTo")) {
      req.ForwardTo.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(wrongType("forwardTo", "an array of strings", v));
      for (const auto& item : v.as_array()) {
        if (!item.is_string()) {
          return std::unexpected(wrongType("forwardTo", "an array of strings", item));
        }
        req.ForwardTo.emplace_back(item.as_string());
      }
    }
  }
  return req;
}

// Members left out stay empty, and MakeDKIMKey then chooses the selector or algorithm itself.
base::Result<DKIMRequest> decodeDKIMRequest(std::string_view body) {
  DKIMRequest req;
  auto object = bodyObject(body, true);
  if (!object) return std::unexpected(object.error());
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const json::value& v = member.value();
    const bool selector = base::EqualFold(key, "selector");
    if (!selector && !base::EqualFold(key, "algorithm")) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return std::unexpected(wrongType(selector ? "selector" : "algorithm", "a string", v));
    }
    (selector ? req.Selector : req.Algorithm) = std::string(v.as_string());
  }
  return req;
}

base::Result<bool> decodeDKIMActivate(std::string_view body) {
  auto object = bodyObject(body, true);
  if (!object) return std::unexpected(object.error());
  // Without an explicit true, the activation depends on what DNS shows for the key's record.
  bool force = false;
  for (const auto& member : *object) {
    if (!base::EqualFold(member.key(), "force") || member.value().is_null()) continue;
    if (!member.value().is_bool()) {
      return std::unexpected(wrongType("force", "a boolean", member.value()));
    }
    force = member.value().as_bool();
  }
  return force;
}

}  // namespace postern::controlapi
