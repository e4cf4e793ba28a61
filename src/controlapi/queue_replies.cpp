// The queue routes' pure half: the listing's query and the JSON bodies of
// listings, one message and the actions. Keys are camelCase like the rest
// of the API; times are RFC 3339 in UTC, a zero time is null. Strings
// escape "<", ">" and "&". Nothing here does I/O; only the query parser fails.
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "controlapi/internal.h"
#include "message/meta.h"
#include "web/form.h"

namespace postern::controlapi {

namespace {

base::JSONWriter compact() { return base::JSONWriter(0, true); }

void writeTime(base::JSONWriter& w, const base::Time& t) {
  if (t.IsZero()) {
    w.Null();
  } else {
    w.String(base::FormatRFC3339Nano(t));
  }
}

// The members a listing and a detail share, without the closing brace.
void writeSummary(base::JSONWriter& w, const queue::Summary& m) {
  w.BeginObject();
  w.Key("id").String(m.QueueID);
  w.Key("state").String(queue::StateName(m.InState));
  w.Key("sender").String(m.Meta.Envelope.MailFrom);
  w.Key("recipients").BeginArray();
  if (m.Meta.Envelope.RcptTo) {
    for (const auto& rcpt : *m.Meta.Envelope.RcptTo) w.String(rcpt);
  }
  w.EndArray();
  w.Key("size").Int(m.Size);
  w.Key("attempts").Int(m.Meta.Attempts);
  w.Key("nextAttempt");
  writeTime(w, m.Meta.NextAttempt);
  w.Key("lastError").String(m.Meta.LastError);
  w.Key("created");
  writeTime(w, m.Meta.CreatedAt);
  if (!m.MetaError.empty()) w.Key("metaError").String(m.MetaError);
}

base::Result<size_t> number(std::string_view text, std::string_view name) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(std::string(name) + " must be a non-negative integer");
  }
  return value;
}

}  // namespace

base::Result<QueueQuery> parseQueueQuery(std::string_view rawQuery) {
  auto values = web::ParseQuery(rawQuery);
  if (!values) return base::Fail("invalid query");
  QueueQuery q;
  std::array<bool, queue::kAllStates.size()> wanted{};
  bool any = false;
  for (const std::string& list : values->GetAll("state")) {
    std::string_view rest = list;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      const auto state = queue::ParseState(name);
      if (!state) return base::Fail("unknown state \"" + std::string(name) + "\"");
      wanted[static_cast<size_t>(*state)] = true;
      any = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (queue::State state : queue::kAllStates) {
    if (!any || wanted[static_cast<size_t>(state)]) q.States.push_back(state);
  }
  if (values->Has("offset")) {
    auto offset = number(values->Get("offset"), "offset");
    if (!offset) return std::unexpected(offset.error());
    q.Offset = *offset;
  }
  if (values->Has("limit")) {
    auto limit = number(values->Get("limit"), "limit");
    if (!limit) return std::unexpected(limit.error());
    if (*limit < 1 || *limit > kQueuePageMax) {
      return base::Fail("limit must be between 1 and " + std::to_string(kQueuePageMax));
    }
    q.Limit = *limit;
  }
  return q;
}

std::string queueListJSON(const queue::Listing& listing, const QueueQuery& query) {
  auto w = compact();
  w.BeginObject();
  w.Key("counts").BeginObject();
  for (queue::State state : queue::kAllStates) {
    w.Key(queue::StateName(state)).Uint(listing.Counts[static_cast<size_t>(state)]);
  }
  w.EndObject();
  w.Key("total").Uint(listing.Total);
  w.Key("offset").Uint(query.Offset);
  w.Key("limit").Uint(query.Limit);
  w.Key("messages").BeginArray();
  for (const auto& m : listing.Messages) {
    writeSummary(w, m);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string queueDetailJSON(const queue::Detail& detail) {
  const message::Meta& meta = detail.Message.Meta;
  auto w = compact();
  writeSummary(w, detail.Message);
  w.Key("lastResponse").String(meta.LastResponse);
  w.Key("parsedHeaders").BeginObject();
  for (const auto& [name, value] : meta.ParsedHeaders) w.Key(name).String(value);
  w.EndObject();
  w.Key("delivery");
  if (!meta.Delivery || !meta.Delivery->Actions) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& action : *meta.Delivery->Actions) {
      w.BeginObject();
      w.Key("kind").String(action.Kind);
      if (!action.Mailbox.empty()) w.Key("mailbox").String(action.Mailbox);
      if (!action.ForwardTo.empty()) w.Key("forwardTo").String(action.ForwardTo);
      w.Key("done").Bool(action.Done);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("headers").BeginArray();
  for (const auto& [name, value] : detail.Headers) {
    w.BeginObject().Key("name").String(name).Key("value").String(value).EndObject();
  }
  w.EndArray();
  w.Key("headersTruncated").Bool(detail.HeadersTruncated);
  w.EndObject();
  return w.Take();
}

std::string queueRetryJSON(std::string_view id, queue::RetryOutcome outcome) {
  auto w = compact();
  w.BeginObject().Key("id").String(id).Key("outcome");
  w.String(outcome == queue::RetryOutcome::MadeDue ? "made_due" : "already_due");
  w.EndObject();
  return w.Take();
}

std::string queueRetryAllJSON(size_t madeDue) {
  auto w = compact();
  w.BeginObject().Key("madeDue").Uint(madeDue).EndObject();
  return w.Take();
}

std::string queueDeleteJSON(std::string_view id, queue::State was) {
  auto w = compact();
  w.BeginObject().Key("id").String(id).Key("deleted").String(queue::StateName(was)).EndObject();
  return w.Take();
}

std::pair<int, std::string> queueErrorReply(const base::Error& err) {
  using Row = std::pair<const base::Error*, int>;
  for (const auto& [sentinel, status] :
       {Row{&queue::ErrInvalidID, 400}, Row{&queue::ErrNotFound, 404},
        Row{&queue::ErrNotDeferred, 409}, Row{&queue::ErrInDelivery, 409}}) {
    if (err.Is(*sentinel)) return {status, sentinel->Message()};
  }
  return {500, "queue error"};
}

}  // namespace postern::controlapi
