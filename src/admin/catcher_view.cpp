// The catcher's JSON and HTML. Pages are built here rather than from the
// console's templates: each row and tab is a few lines, and every value
// goes through HTMLEscape or the JSON writer on its way out.
#include "admin/catcher_view.h"

#include <cctype>
#include <cmath>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "dkim/key.h"
#include "spamfilter/verdict.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace {

using web::HTMLEscape;

std::string received(const catcher::Entry& e) {
  return base::FormatRFC3339Nano(base::Time::FromUnixNanos(e.Received));
}

void strings(base::JSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void entryFields(base::JSONWriter& w, const catcher::Entry& e) {
  w.Key("id").Int(e.ID);
  w.Key("from").String(e.From);
  w.Key("to").String(e.To);
  w.Key("cc").String(e.Cc);
  w.Key("subject").String(e.Subject);
  w.Key("date").String(e.Date);
  w.Key("received").String(received(e));
  w.Key("size").Int(e.Size);
  w.Key("attachments").Int(e.Attachments);
  w.Key("inbox");
  strings(w, e.Inboxes());
  w.Key("recipients");
  strings(w, e.Recipients());
  w.Key("envelope_from").String(e.EnvelopeFrom);
  w.Key("unread").Bool(e.Unread);
  w.Key("snippet").String(e.Snippet);
}

// What the first DKIM-Signature of the copy says: whether it is signed, and
// by which domain and selector. Read from the header, not verified.
struct Signing {
  bool signedCopy = false;
  std::string domain, selector;
};

Signing signingOf(const mime::Message& m) {
  Signing out;
  for (const auto& h : m.Headers) {
    std::string name = h.Name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "dkim-signature") continue;
    out.signedCopy = true;
    size_t at = 0;
    while (at < h.Value.size()) {
      size_t semi = h.Value.find(';', at);
      if (semi == std::string::npos) semi = h.Value.size();
      std::string tag = h.Value.substr(at, semi - at);
      const auto first = tag.find_first_not_of(" \t\r\n");
      tag = first == std::string::npos ? std::string() : tag.substr(first);
      if (tag.starts_with("d=")) out.domain = tag.substr(2);
      if (tag.starts_with("s=")) out.selector = tag.substr(2);
      at = semi + 1;
    }
    break;
  }
  return out;
}

// An outbound copy whose envelope sender differs from the message's went
// out with a rewritten (SRS) sender.
bool rewritten(const catcher::Entry& e, const catcher::Copy& c) {
  return c.Inbox == catcher::kOutbound && !c.EnvelopeFrom.empty() &&
         c.EnvelopeFrom != e.EnvelopeFrom;
}

std::string sizeText(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1024 * 1024) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n / (1024 * 1024)) + " MiB";
}

std::string head(std::string_view title, std::string_view extra = {}) {
  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out += HTMLEscape(title);
  out += " · catcher</title><link rel=\"stylesheet\" href=\"/static/catcher.css\">";
  out += extra;
  out += "</head><body><header class=\"bar\"><a class=\"brand\" href=\"/catcher\">postern "
         "catcher</a><a href=\"/dev/inbox\">dev inbox</a><a href=\"/dev/outbox\">fake "
         "outbound</a></header><main>";
  return out;
}

std::string csrfField(std::string_view csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + HTMLEscape(csrf) + "\">";
}

std::string listLink(std::string_view query, std::string_view inbox, int64_t offset) {
  web::Values v;
  if (!query.empty()) v.Add("q", std::string(query));
  if (!inbox.empty()) v.Add("inbox", std::string(inbox));
  if (offset > 0) v.Add("offset", std::to_string(offset));
  const std::string enc = v.Encode();
  return "/catcher" + (enc.empty() ? std::string() : "?" + enc);
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
         c == '_';
}

std::string dataURI(const mime::Part& p) {
  return "data:" + CatcherSafeContentType(p.ContentType) + ";base64," + dkim::Base64(p.Data);
}

// cid:<id> references to inline parts become data: URIs, so the frame needs
// nothing from any server, this one included.
std::string inlineImages(const catcher::Detail& d) {
  const std::string& html = d.parsed.HTML;
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = std::string::npos;
    for (size_t i = at; i + 4 <= html.size(); ++i) {
      if ((html[i] == 'c' || html[i] == 'C') && (html[i + 1] == 'i' || html[i + 1] == 'I') &&
          (html[i + 2] == 'd' || html[i + 2] == 'D') && html[i + 3] == ':') {
        hit = i;
        break;
      }
    }
    if (hit == std::string::npos) break;
    size_t end = hit + 4;
    while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != ')' &&
           html[end] != '>' && !std::isspace(static_cast<unsigned char>(html[end]))) {
      ++end;
    }
    const std::string id = html.substr(hit + 4, end - hit - 4);
    out.append(html, at, hit - at);
    const mime::Part* part = nullptr;
    for (const auto& p : d.parsed.Parts) {
      if (!p.ContentID.empty() && p.ContentID == id && p.ContentType.starts_with("image/")) {
        part = &p;
      }
    }
    out += part != nullptr ? dataURI(*part) : html.substr(hit, end - hit);
    at = end;
  }
  out.append(html, at, std::string::npos);
  return out;
}

}  // namespace

std::string CatcherEntryJSON(const catcher::Entry& e) {
  base::JSONWriter w(0, true);
  w.BeginObject();
  entryFields(w, e);
  w.EndObject();
  return w.Take();
}

std::string CatcherPageJSON(const catcher::Page& page, int64_t limit, int64_t offset) {
  base::JSONWriter w(0, true);
  w.BeginObject();
  w.Key("total").Int(page.Total);
  w.Key("limit").Int(limit);
  w.Key("offset").Int(offset);
  w.Key("messages").BeginArray();
  for (const auto& e : page.Entries) w.Raw(CatcherEntryJSON(e));
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string CatcherDetailJSON(const catcher::Detail& d) {
  base::JSONWriter w(0, true);
  w.BeginObject();
  entryFields(w, d.entry);
  w.Key("headers").BeginArray();
  for (const auto& h : d.parsed.Headers) {
    w.BeginObject().Key("name").String(h.Name).Key("value").String(h.Value).EndObject();
  }
  w.EndArray();
  w.Key("text").String(d.parsed.Text);
  w.Key("html").String(d.parsed.HTML);
  w.Key("parts").BeginArray();
  for (size_t i = 0; i < d.parsed.Parts.size(); ++i) {
    const auto& p = d.parsed.Parts[i];
    w.BeginObject();
    w.Key("index").Int(static_cast<int64_t>(i));
    w.Key("filename").String(p.FileName);
    w.Key("content_type").String(p.ContentType);
    w.Key("content_id").String(p.ContentID);
    w.Key("inline").Bool(p.Inline);
    w.Key("size").Int(static_cast<int64_t>(p.Data.size()));
    w.EndObject();
  }
  w.EndArray();
  w.Key("delivery").BeginArray();
  for (const auto& c : d.entry.Copies) {
    w.BeginObject();
    w.Key("inbox").String(c.Inbox);
    w.Key("recipient").String(c.Recipient);
    w.Key("route").String(c.Inbox == catcher::kOutbound ? "relay" : "local");
    w.Key("note").String(c.Note);
    w.Key("envelope_from").String(c.EnvelopeFrom);
    w.Key("srs").Bool(rewritten(d.entry, c));
    w.Key("file").String(c.Path);
    w.EndObject();
  }
  w.EndArray();
  if (!d.routes.empty()) {
    w.Key("exchangers").BeginArray();
    for (const auto& x : d.routes) {
      w.BeginObject().Key("domain").String(x.Domain).Key("hosts");
      strings(w, x.Hosts);
      w.Key("problem").String(x.Problem).EndObject();
    }
    w.EndArray();
  }
  if (d.spam.asked) {
    w.Key("spam").BeginObject();
    if (d.spam.error.empty()) {
      const auto number = [](double x) {
        return std::isfinite(x) ? spamfilter::ScoreText(x) : std::string("null");
      };
      w.Key("action").String(d.spam.action).Key("score").Raw(number(d.spam.score));
      w.Key("required_score").Raw(number(d.spam.required));
    } else {
      w.Key("error").String(d.spam.error);
    }
    w.EndObject();
  }
  const Signing signing = signingOf(d.parsed);
  w.Key("dkim").BeginObject();
  w.Key("signed").Bool(signing.signedCopy);
  w.Key("domain").String(signing.domain);
  w.Key("selector").String(signing.selector);
  w.EndObject();
  w.Key("problems");
  strings(w, d.parsed.Problems);
  w.EndObject();
  return w.Take();
}

std::string CatcherListHTML(const CatcherList& l) {
  std::string out = head("Caught mail");
  out += "<form class=\"search\" method=\"get\" action=\"/catcher\"><select name=\"inbox\" "
         "aria-label=\"inbox\"><option value=\"\">all inboxes</option>";
  for (const auto& ib : l.inboxes) {
    out += "<option value=\"" + HTMLEscape(ib) + "\"" + (ib == l.inbox ? " selected" : "") + ">" +
           HTMLEscape(ib == catcher::kOutbound ? "fake outbound" : ib) + "</option>";
  }
  out += "</select><input type=\"search\" name=\"q\" value=\"" + HTMLEscape(l.query) +
         "\" placeholder=\"from: to: subject: has:attachment words\" aria-label=\"search\">"
         "<button>Search</button></form>";
  out += "<form class=\"deleteall\" method=\"post\" action=\"/catcher/delete\">" +
         csrfField(l.csrf) + "<input type=\"hidden\" name=\"q\" value=\"" + HTMLEscape(l.query) +
         "\"><input type=\"hidden\" name=\"inbox\" value=\"" + HTMLEscape(l.inbox) +
         "\"><button class=\"danger\">Delete " +
         (l.query.empty() && l.inbox.empty() ? std::string("all") : std::string("all shown")) +
         "</button></form>";
  out += "<div id=\"catcher-list\" data-generation=\"" + std::to_string(l.generation) + "\">";
  out += "<p class=\"count\">" + std::to_string(l.page.Total) + " message" +
         (l.page.Total == 1 ? "" : "s") + "</p><ul class=\"messages\">";
  for (const auto& e : l.page.Entries) {
    out += std::string("<li class=\"") + (e.Unread ? "unread" : "read") + "\"><a href=\"/catcher/" +
           std::to_string(e.ID) + "\"><span class=\"from\">" +
           HTMLEscape(e.From.empty() ? e.EnvelopeFrom : e.From) + "</span><span class=\"subject\">" +
           HTMLEscape(e.Subject.empty() ? "(no subject)" : e.Subject) +
           "</span><span class=\"to\">to ";
    std::string rcpts;
    for (const auto& r : e.Recipients()) rcpts += (rcpts.empty() ? "" : ", ") + r;
    out += HTMLEscape(rcpts.empty() ? e.To : rcpts);
    out += "</span><span class=\"snippet\">" + HTMLEscape(e.Snippet) + "</span><span class=\"meta\">" +
           HTMLEscape(base::FormatRFC3339Seconds(base::Time::FromUnixNanos(e.Received))) +
           " UTC · " + sizeText(e.Size) +
           (e.Attachments > 0 ? " · " + std::to_string(e.Attachments) +
                                    (e.Attachments == 1 ? " attachment" : " attachments")
                              : std::string()) +
           "</span></a></li>";
  }
  out += "</ul><nav class=\"pages\">";
  if (l.offset > 0) {
    out += "<a href=\"" + HTMLEscape(listLink(l.query, l.inbox, std::max<int64_t>(0, l.offset - l.limit))) +
           "\">newer</a>";
  }
  if (l.offset + l.limit < l.page.Total) {
    out += "<a href=\"" + HTMLEscape(listLink(l.query, l.inbox, l.offset + l.limit)) + "\">older</a>";
  }
  out += "</nav></div></main><script src=\"/static/catcher.js\"></script></body></html>";
  return out;
}

std::string CatcherMessageHTML(const catcher::Detail& d, std::string_view tab,
                               std::string_view csrf, bool remoteImages, bool canRelease) {
  const std::string id = std::to_string(d.entry.ID);
  const std::string base = "/catcher/" + id;
  std::string out = head(d.entry.Subject.empty() ? "(no subject)" : d.entry.Subject);
  out += "<article class=\"message\"><h1>" +
         HTMLEscape(d.entry.Subject.empty() ? "(no subject)" : d.entry.Subject) + "</h1><dl>";
  auto row = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += "<dt>" + HTMLEscape(name) + "</dt><dd>" + HTMLEscape(value) + "</dd>";
  };
  row("From", d.entry.From);
  row("To", d.entry.To);
  row("Cc", d.entry.Cc);
  row("Date", d.entry.Date);
  std::string rcpts;
  for (const auto& r : d.entry.Recipients()) rcpts += (rcpts.empty() ? "" : ", ") + r;
  row("Recipients", rcpts);
  out += "</dl><form method=\"post\" action=\"" + base + "/delete\">" + csrfField(csrf) +
         "<button class=\"danger\">Delete</button></form>";
  if (canRelease) {
    out += "<form class=\"release\" method=\"post\" action=\"" + base + "/release\">" +
           csrfField(csrf) +
           "<input name=\"recipients\" placeholder=\"recipients (default: the envelope's)\">"
           "<button>Release</button></form>";
  }
  out += "<nav class=\"tabs\">";
  const std::pair<const char*, const char*> tabs[] = {
      {"html", "HTML"},       {"text", "Text"},           {"headers", "Headers"},
      {"source", "Source"},   {"attachments", "Attachments"}, {"delivery", "Delivery"}};
  for (const auto& [key, label] : tabs) {
    out += std::string("<a href=\"") + base + "?tab=" + key + "\"" +
           (tab == key ? " class=\"on\" aria-current=\"page\"" : "") + ">" + label + "</a>";
  }
  out += "</nav><section class=\"tab\">";
  if (tab == "text") {
    out += "<pre>" + HTMLEscape(d.parsed.Text) + "</pre>";
  } else if (tab == "headers") {
    out += "<table class=\"headers\">";
    for (const auto& h : d.parsed.Headers) {
      out += "<tr><th>" + HTMLEscape(h.Name) + "</th><td>" + HTMLEscape(h.Value) + "</td></tr>";
    }
    out += "</table>";
  } else if (tab == "source") {
    out += "<p><a href=\"" + base + "/raw\">raw file</a></p><pre>" +
           HTMLEscape(mime::ValidUTF8(d.raw)) + "</pre>";
  } else if (tab == "attachments") {
    out += "<ul class=\"parts\">";
    for (size_t i = 0; i < d.parsed.Parts.size(); ++i) {
      const auto& p = d.parsed.Parts[i];
      out += "<li><a href=\"" + base + "/attachments/" + std::to_string(i) + "\">" +
             HTMLEscape(p.FileName.empty() ? "part " + std::to_string(i) : p.FileName) +
             "</a> <span class=\"meta\">" + HTMLEscape(p.ContentType) + " · " +
             sizeText(static_cast<int64_t>(p.Data.size())) + (p.Inline ? " · inline" : "") +
             "</span></li>";
    }
    out += "</ul>";
  } else if (tab == "delivery") {
    out += "<table class=\"headers\"><tr><th>Recipient</th><th>Route</th><th>Envelope "
           "sender</th><th>Where</th></tr>";
    for (const auto& c : d.entry.Copies) {
      const bool outbound = c.Inbox == catcher::kOutbound;
      out += "<tr><td>" + HTMLEscape(c.Recipient) + "</td><td>" +
             (outbound ? "relay (fake outbound)" : "local mailbox") + "</td><td>" +
             HTMLEscape(c.EnvelopeFrom) + (rewritten(d.entry, c) ? " (SRS rewrite)" : "") +
             "</td><td>" + HTMLEscape(outbound ? c.Note : c.Inbox) + "</td></tr>";
    }
    out += "</table>";
    if (!d.routes.empty()) {
      out += "<table class=\"headers\"><tr><th>Domain</th><th>Exchangers production would "
             "try</th></tr>";
      for (const auto& x : d.routes) {
        std::string hosts;
        for (const auto& h : x.Hosts) hosts += (hosts.empty() ? "" : ", ") + h;
        out += "<tr><td>" + HTMLEscape(x.Domain) + "</td><td>" +
               HTMLEscape(x.Problem.empty() ? hosts : x.Problem) + "</td></tr>";
      }
      out += "</table>";
    }
    if (d.spam.asked) {
      out += "<p>Spam filter: " +
             (d.spam.error.empty()
                  ? HTMLEscape(d.spam.action) + ", score " + spamfilter::ScoreText(d.spam.score) +
                        " of " + spamfilter::ScoreText(d.spam.required)
                  : "no verdict (" + HTMLEscape(d.spam.error) + ")") +
             "</p>";
    }
    const Signing signing = signingOf(d.parsed);
    out += "<p>DKIM: " +
           (signing.signedCopy ? "signed by d=" + HTMLEscape(signing.domain) + ", s=" +
                                     HTMLEscape(signing.selector) + " (not verified here)"
                               : std::string("not signed")) +
           "</p>";
  } else {
    out += std::string("<p class=\"note\">") +
           (remoteImages ? "Remote images are shown. <a href=\"" + base + "?tab=html\">Block them</a>"
                         : "Remote images are blocked. <a href=\"" + base +
                               "?tab=html&amp;remote=1\">Show them</a>") +
           "</p><iframe class=\"body\" sandbox title=\"message\" src=\"" + base + "/html" +
           (remoteImages ? "?remote=1" : "") + "\"></iframe>";
  }
  out += "</section></article></main></body></html>";
  return out;
}

std::string CatcherFrameHTML(const catcher::Detail& d) {
  if (d.parsed.HTML.empty()) {
    return "<!doctype html><meta charset=\"utf-8\"><pre style=\"white-space:pre-wrap\">" +
           HTMLEscape(d.parsed.Text) + "</pre>";
  }
  return inlineImages(d);
}

std::string CatcherFramePolicy(bool remoteImages) {
  return std::string("default-src 'none'; img-src data:") + (remoteImages ? " http: https:" : "") +
         "; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'; "
         "sandbox; frame-ancestors 'self'";
}

std::string CatcherSafeContentType(std::string_view type) {
  const size_t slash = type.find('/');
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
  for (size_t i = 0; ok && i < type.size(); ++i) {
    ok = i == slash || tokenChar(type[i]);
  }
  return ok ? std::string(type) : "application/octet-stream";
}

std::string CatcherDisposition(std::string_view fileName) {
  std::string ascii;
  for (const char c : fileName) {
    ascii += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                     c == ' '
                 ? c
                 : '_';
  }
  if (ascii.empty()) ascii = "attachment";
  std::string encoded;
  static const char* hex = "0123456789ABCDEF";
  for (const char c : fileName) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 15];
    }
  }
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (!encoded.empty()) out += "; filename*=UTF-8''" + encoded;
  return out;
}

std::string_view CatcherStylesheet() {
  return R"css(*{box-sizing:border-box}body{margin:0;font:15px/1.4 system-ui,sans-serif;color:#1d2330;background:#f4f5f8}
.bar{display:flex;gap:1rem;align-items:center;padding:.6rem 1rem;background:#1d2330}.bar a{color:#cfd6e4;text-decoration:none}.bar .brand{color:#fff;font-weight:600;margin-right:auto}
main{max-width:960px;margin:0 auto;padding:1rem}form.search{display:flex;gap:.5rem;flex-wrap:wrap}form.search input{flex:1;min-width:12rem;padding:.45rem}select,button{padding:.45rem}
form.deleteall{margin:.5rem 0}button.danger{background:#b3261e;color:#fff;border:0;border-radius:4px;cursor:pointer}
ul.messages{list-style:none;margin:0;padding:0;background:#fff;border-radius:6px;box-shadow:0 1px 2px #0002}ul.messages li{border-bottom:1px solid #e6e8ee}
ul.messages a{display:grid;grid-template-columns:14rem 1fr;gap:.1rem 1rem;padding:.6rem .8rem;color:inherit;text-decoration:none}ul.messages a:hover{background:#f0f4ff}
li.unread .subject,li.unread .from{font-weight:700}li.unread a{border-left:4px solid #2f6fed}.from,.subject,.to,.snippet{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.to,.snippet,.meta{color:#5b6375;font-size:.9em}.meta{grid-column:2}.count{color:#5b6375}nav.pages{display:flex;gap:1rem;margin:1rem 0}
@media(max-width:640px){ul.messages a{grid-template-columns:1fr}.meta{grid-column:1}}
article.message{background:#fff;border-radius:6px;padding:1rem;box-shadow:0 1px 2px #0002}article h1{font-size:1.25rem;margin:0 0 .5rem;overflow-wrap:anywhere}
dl{display:grid;grid-template-columns:auto 1fr;gap:.2rem 1rem;margin:0 0 .8rem}dt{color:#5b6375}dd{margin:0;overflow-wrap:anywhere}
nav.tabs{display:flex;gap:.2rem;flex-wrap:wrap;border-bottom:1px solid #d5d9e2;margin:.8rem 0}nav.tabs a{padding:.4rem .8rem;text-decoration:none;color:#2f3a52;border-radius:4px 4px 0 0}nav.tabs a.on{background:#2f6fed;color:#fff}
iframe.body{width:100%;height:70vh;border:1px solid #d5d9e2;background:#fff}pre{white-space:pre-wrap;overflow-wrap:anywhere;font-size:.9em}
table.headers{border-collapse:collapse;width:100%}table.headers th,table.headers td{text-align:left;vertical-align:top;padding:.25rem .5rem;border-bottom:1px solid #eceef3;overflow-wrap:anywhere}
.note{color:#5b6375;font-size:.9em}
)css";
}

std::string_view CatcherScript() {
  return R"js(// New mail without a reload: the list is fetched again whenever the
// server says it changed.
(function () {
  var list = document.getElementById('catcher-list');
  if (!list || !window.EventSource) return;
  var source = new EventSource('/catcher/events?since=' + encodeURIComponent(list.dataset.generation));
  source.onmessage = function () {
    fetch(location.href, {credentials: 'same-origin'}).then(function (r) { return r.text(); })
      .then(function (html) {
        var fresh = new DOMParser().parseFromString(html, 'text/html').getElementById('catcher-list');
        var now = document.getElementById('catcher-list');
        if (fresh && now) now.replaceWith(fresh);
      });
  };
})();
)js";
}

}  // namespace postern::admin
