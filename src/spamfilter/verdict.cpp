// Reading the filter's verdict; see verdict.h. Everything the filter sends
// ends up in a header or a reply line, so names are checked and values
// made into printable lines here, whatever the filter is.
#include "spamfilter/verdict.h"

#include <cmath>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/quote.h"

namespace postern::spamfilter {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxReplyText = 200;

struct ActionText {
  Action action;
  std::string_view name;
};
constexpr ActionText kActions[] = {
    {Action::NoAction, "no action"},   {Action::Greylist, "greylist"},
    {Action::AddHeader, "add header"}, {Action::RewriteSubject, "rewrite subject"},
    {Action::SoftReject, "soft reject"}, {Action::Reject, "reject"},
};

// A field name as RFC 5322 allows: printable ASCII without the colon.
bool validFieldName(std::string_view name) {
  if (name.empty() || name.size() > 76) return false;
  for (unsigned char c : name) {
    if (c < 33 || c > 126 || c == ':') return false;
  }
  return true;
}

// A value kept on its lines: control bytes go, each line break becomes a
// fold (CR LF and a tab), and empty lines are left out, so nothing the
// filter sends can end the header block or start a field of its own.
std::string foldedValue(std::string_view raw) {
  std::string out;
  std::string line;
  const auto endLine = [&] {
    const std::string_view kept = base::TrimSpace(line);
    if (!kept.empty()) {
      if (!out.empty()) out += "\r\n\t";
      out += kept;
    }
    line.clear();
  };
  for (unsigned char c : raw) {
    if (c == '\r' || c == '\n') {
      endLine();
    } else if (c == '\t' || c >= 0x20) {
      if (c != 0x7f) line += static_cast<char>(c);
    }
  }
  endLine();
  return out;
}

// One printable ASCII line for an SMTP reply: the first line only.
std::string replyLine(std::string_view raw) {
  std::string out;
  for (char c : raw.substr(0, raw.find_first_of("\r\n"))) {
    if (c >= 0x20 && c < 0x7f) out += c;
    if (out.size() >= kMaxReplyText) break;
  }
  return std::string(base::TrimSpace(out));
}

bool asNumber(const json::value& v, double& out) {
  if (v.is_double()) out = v.get_double();
  else if (v.is_int64()) out = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
  else return false;
  return std::isfinite(out);
}

// add_headers values come as a string, as {"value": ..., "order": n} or as
// a list of those.
void addField(std::vector<HeaderField>& out, std::string_view name, const json::value& v) {
  if (out.size() >= kMaxAddedFields) return;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) addField(out, name, item);
    return;
  }
  const json::value* text = &v;
  if (v.is_object()) {
    text = v.get_object().if_contains("value");
    if (text == nullptr) return;
  }
  if (!text->is_string()) return;
  const json::string& s = text->get_string();
  if (s.size() > kMaxFieldValue) return;
  std::string value = foldedValue(std::string_view(s.data(), s.size()));
  if (!value.empty()) out.push_back({std::string(name), std::move(value)});
}

void readMilter(const json::object& milter, Verdict& v) {
  if (const auto* add = milter.if_contains("add_headers"); add != nullptr && add->is_object()) {
    for (const auto& [key, value] : add->get_object()) {
      const std::string_view name(key.data(), key.size());
      if (validFieldName(name)) addField(v.Add, name, value);
    }
  }
  if (const auto* rm = milter.if_contains("remove_headers"); rm != nullptr && rm->is_object()) {
    for (const auto& [key, value] : rm->get_object()) {
      const std::string_view name(key.data(), key.size());
      double nth = 0;
      if (!validFieldName(name) || !asNumber(value, nth) || std::abs(nth) > 1000) continue;
      if (v.Remove.size() >= kMaxAddedFields) break;
      v.Remove.push_back({std::string(name), static_cast<int>(nth)});
    }
  }
}

// Only the media type counts: "application/json; charset=utf-8" is fine.
bool isJSON(std::string_view contentType) {
  const std::string_view type = base::TrimSpace(contentType.substr(0, contentType.find(';')));
  return base::ToLower(type) == "application/json";
}

}  // namespace

std::string ScoreText(double score) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", score);
  return buf;
}

std::string_view ActionName(Action action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.name;
  }
  return "no action";
}

base::Result<Verdict> ParseReply(int status, std::string_view contentType, std::string_view body) {
  if (status != 200) return base::Fail("filter answered HTTP " + std::to_string(status));
  if (!isJSON(contentType)) {
    return base::Fail("filter answered content type " + base::Quote(replyLine(contentType)));
  }
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return base::Fail("bad JSON: " + ec.message());
  if (!doc.is_object()) return base::Fail("bad JSON: not an object");
  const json::object& o = doc.get_object();
  const auto* action = o.if_contains("action");
  if (action == nullptr || !action->is_string()) return base::Fail("no action in reply");
  const std::string_view name(action->get_string().data(), action->get_string().size());
  Verdict v;
  bool known = false;
  for (const auto& a : kActions) {
    if (a.name == name) {
      v.Act = a.action;
      known = true;
    }
  }
  if (!known) return base::Fail("unknown action " + base::Quote(replyLine(name)));
  if (const auto* s = o.if_contains("score"); s != nullptr) asNumber(*s, v.Score);
  if (const auto* s = o.if_contains("required_score"); s != nullptr) asNumber(*s, v.RequiredScore);
  if (const auto* m = o.if_contains("messages"); m != nullptr && m->is_object()) {
    if (const auto* t = m->get_object().if_contains("smtp_message"); t && t->is_string()) {
      v.SMTPMessage = replyLine(std::string_view(t->get_string().data(), t->get_string().size()));
    }
  }
  if (const auto* s = o.if_contains("subject"); s != nullptr && s->is_string() &&
                                                   s->get_string().size() <= kMaxFieldValue) {
    v.Subject = foldedValue(std::string_view(s->get_string().data(), s->get_string().size()));
  }
  if (const auto* m = o.if_contains("milter"); m != nullptr && m->is_object()) {
    readMilter(m->get_object(), v);
  }
  return v;
}

// "greylist" is only a band of scores: a filter that greylists for real
// (with its own memory of senders) says "soft reject". Without that memory
// the score comes out the same on every retry, so deferring would defer
// the message for ever; it is kept as with no action.
Disposition Decide(Action action) {
  switch (action) {
    case Action::Reject:
      return Disposition::Refuse;
    case Action::SoftReject:
      return Disposition::TryLater;
    default:
      return Disposition::Keep;
  }
}

std::string RejectReply(const Verdict& v) {
  return "550 5.7.1 " + (v.SMTPMessage.empty() ? std::string("Message rejected as spam")
                                               : v.SMTPMessage);
}

message::HeaderEdit EditFor(const Verdict& v) {
  message::HeaderEdit edit;
  const auto field = [&](std::string_view name, std::string_view value) {
    edit.Prefix.append(name).append(": ").append(value).append("\r\n");
  };
  const bool spam = v.Act == Action::AddHeader || v.Act == Action::RewriteSubject;
  bool filterSaysSpam = false;
  for (const auto& f : v.Add) filterSaysSpam = filterSaysSpam || base::ToLower(f.Name) == "x-spam";
  if (spam && !filterSaysSpam) field("X-Spam", "Yes");
  if (spam) field("X-Spam-Score", ScoreText(v.Score) + " / " + ScoreText(v.RequiredScore));
  for (const auto& f : v.Add) field(f.Name, f.Value);
  edit.Remove = v.Remove;
  if (v.Act == Action::RewriteSubject && !v.Subject.empty()) {
    edit.Remove.push_back({"Subject", 0});
    field("Subject", v.Subject);
  }
  return edit;
}

}  // namespace postern::spamfilter
