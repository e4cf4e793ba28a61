// Hostile mail in every view of the catcher: each payload is put into every
// field a message brings (headers, addresses, file names, MIME types, text,
// snippet, the search box) and must come out escaped, never as markup; the
// message's own HTML is only served under a policy that runs nothing.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "admin/catcher_view.h"
#include "web/reply.h"

namespace postern::admin {
namespace {

// Every entry must hold at least one of < > " ' &, since the test looks for the escaped form. That
// is why the javascript: and percent-encoded entries end in a quote. The entry starting with CR LF
// also tries to break a download header in two.
const std::vector<std::string> kPayloads = {
    "<script>alert(1)</script>",
    "\"><script>alert(1)</script>",
    "'><img src=x onerror=alert(1)>",
    "<img src=x onerror=alert(1)>",
    "<svg onload=alert(1)>",
    "<svg><script>alert(1)</script></svg>",
    "javascript:alert(1)\"",
    "<iframe src=javascript:alert(1)>",
    "<body onload=alert(1)>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
    "\" onmouseover=\"alert(1)",
    "' onfocus='alert(1)' autofocus='",
    "</title><script>alert(1)</script>",
    "</textarea><script>alert(1)</script>",
    "</pre><script>alert(1)</script>",
    "<style>*{background:url(javascript:alert(1))}</style>",
    "<link rel=stylesheet href=//evil.example/x.css>",
    "<meta http-equiv=\"refresh\" content=\"0;url=//evil.example\">",
    "<base href=\"//evil.example/\">",
    "<form action=//evil.example><button>x</button></form>",
    "<object data=javascript:alert(1)>",
    "<embed src=javascript:alert(1)>",
    "<details open ontoggle=alert(1)>",
    "<video><source onerror=alert(1)>",
    "<input autofocus onfocus=alert(1)>",
    "<!--<script>alert(1)//-->",
    "<![CDATA[<script>alert(1)</script>]]>",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    "<scr<script>ipt>alert(1)</script>",
    "%3Cscript%3Ealert(1)%3C/script%3E\"",
    "\r\n<script>alert(1)</script>",
    "<x onclick=alert(1)>click",
    "\xE2\x80\xA8<script>alert(1)</script>\xE2\x80\xA9",
};

// Builds one message with the same payload in its envelope, headers, copies, text and parts, so
// that a view which forgets to escape a single field fails for it.
catcher::Detail hostile(const std::string& p) {
  catcher::Detail d;
  catcher::Entry& e = d.entry;
  e.ID = 7;
  e.From = e.To = e.Cc = e.Subject = e.Date = e.Snippet = e.EnvelopeFrom = p;
  e.Attachments = 1;
  e.Copies = {catcher::Copy{"dev/outbox/1-fwd.eml", "outbound", p, p, p + "SRS"},
              catcher::Copy{"mailboxes/x/y/Q.eml", p, p, "", p}};
  // The payload stands on both sides of the blank line, so the source view meets it as header and
  // as body.
  d.raw = p + "\r\n\r\n" + p;
  // The payload is a header name as well as a value. Inside DKIM-Signature it fills d= and s=,
  // which the delivery view picks out and prints by themselves.
  d.parsed.Headers = {{p, p}, {"Subject", p}, {"DKIM-Signature", "v=1; d=" + p + "; s=" + p}};
  d.parsed.Subject = p;
  d.parsed.Text = p;
  d.parsed.Parts = {mime::Part{p, p, p, false, "bytes"}, mime::Part{p, "image/png", p, true, ""}};
  return d;
}

// The payload is in the page (escaped) and nowhere as itself.
void inert(const std::string& page, const std::string& payload, const std::string& where) {
  // This also covers the payload that is already written with entities: its ampersands must be
  // escaped again, or the page would contain it unchanged.
  EXPECT_EQ(page.find(payload), std::string::npos) << where << ": " << payload;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << where << ": " << payload;
  // The search starts at the first character that needs escaping, so for "\r\n<script>..." it
  // starts at "<". Without such a character substr would throw, which the caller's assertion on
  // each payload rules out.
  EXPECT_NE(page.find(web::HTMLEscape(payload.substr(payload.find_first_of("<>\"'&")))),
            std::string::npos)
      << where << " should show " << payload;
}

TEST(CatcherViewHostile, EveryPayloadIsInertInEveryView) {
  // A floor on the table's size, so that the loop below cannot pass by having little or nothing to
  // try.
  ASSERT_GE(kPayloads.size(), 30u);
  for (const auto& p : kPayloads) {
    // A payload that needs no escaping would prove nothing here.
    ASSERT_NE(p.find_first_of("<>\"'&"), std::string::npos) << p;
    const catcher::Detail d = hostile(p);

    // The list page gets the payload through its own inputs too: the search text, the chosen
    // inbox, the inbox choices and the token, besides the entry.
    CatcherList list;
    list.query = p;
    list.inbox = p;
    list.inboxes = {p, "outbound"};
    list.csrf = p;
    list.page.Entries = {d.entry};
    list.page.Total = 1;
    inert(CatcherListHTML(list), p, "list");

    // Each tab is rendered from the same message, and the payload is passed as the third argument
    // as well, so that value is checked in every tab.
    for (const char* tab : {"html", "text", "headers", "source", "attachments", "delivery"}) {
      inert(CatcherMessageHTML(d, tab, p, false), p, tab);
    }
    // Text shown in the frame when there is no HTML part.
    inert(CatcherFrameHTML(d), p, "frame text");

    // JSON: no raw markup characters, and the value survives intact.
    for (const std::string& json :
         {CatcherEntryJSON(d.entry), CatcherDetailJSON(d),
          CatcherPageJSON(list.page, 50, 0)}) {
      EXPECT_EQ(json.find_first_of("<>"), std::string::npos) << p;
      boost::system::error_code ec;
      boost::json::parse(json, ec);
      EXPECT_FALSE(ec) << json;
    }
    auto v = boost::json::parse(CatcherEntryJSON(d.entry));
    // Decoding must give back the exact bytes, including CR LF and the U+2028 and U+2029
    // separators. Stripping characters instead of escaping them would fail here.
    EXPECT_EQ(std::string(v.at("subject").as_string()), p);

    // Downloads: one header line, an ASCII name without quotes, a safe type.
    const std::string disp = CatcherDisposition(p);
    // A CR or LF copied from a file name would end the header line and let the rest be read as
    // another header.
    EXPECT_EQ(disp.find_first_of("\r\n<>"), std::string::npos) << disp;
    // The 10 is the length of filename=" with its quote, so open is the first character of the
    // name and close the quote that ends it.
    const size_t open = disp.find("filename=\"") + 10;
    const size_t close = disp.find('"', open);
    ASSERT_NE(close, std::string::npos) << disp;
    for (const char c : disp.substr(open, close - open)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                  c == '_' || c == ' ')
          << disp;
    }
    // No payload has the shape of an accepted type, so each one falls back to the type for plain
    // bytes.
    EXPECT_EQ(CatcherSafeContentType(p), "application/octet-stream") << p;
  }
}

TEST(CatcherViewHostile, TheMessageFrameRunsNothingAndLoadsNothingRemote) {
  const std::string policy = CatcherFramePolicy(false);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  // With default-src 'none' and no script-src, scripts fall back to the default and are refused.
  // Adding a script-src would override that.
  EXPECT_EQ(policy.find("script-src"), std::string::npos);
  EXPECT_NE(policy.find("sandbox"), std::string::npos);
  EXPECT_EQ(policy.find("http:"), std::string::npos);
  // Passing true opens remote addresses for images.
  EXPECT_NE(CatcherFramePolicy(true).find("img-src data: http: https:"), std::string::npos);

  catcher::Detail d;
  d.entry.ID = 3;
  // One image names a part that exists, the other a part that does not, with the scheme in upper
  // case.
  d.parsed.HTML = "<p>hi <img src=\"cid:logo@x\"> <img src='CID:missing'></p>";
  d.parsed.Parts = {mime::Part{"logo.png", "image/png", "logo@x", true, "\x89PNG"},
                    mime::Part{"evil.html", "text/html", "page@x", true, "<script>"}};
  const std::string frame = CatcherFrameHTML(d);
  // The four bytes 89 50 4E 47 encode to iVBORw==. The image travels inside the page, so the frame
  // can show it without a request.
  EXPECT_NE(frame.find("<img src=\"data:image/png;base64,iVBORw==\">"), std::string::npos)
      << frame;
  // A reference without a matching part stays as it was written.
  EXPECT_NE(frame.find("CID:missing"), std::string::npos);
  // The message view frames it sandboxed, without allow-scripts.
  const std::string view = CatcherMessageHTML(d, "html", "t", false);
  // The word title directly after sandbox shows that the attribute has no value. A bare sandbox
  // applies all restrictions; a list of allow- words would loosen them.
  EXPECT_NE(view.find("<iframe class=\"body\" sandbox title"), std::string::npos) << view;
}

TEST(CatcherView, DeliveryFactsComeFromTheCopies) {
  catcher::Detail d;
  d.entry.ID = 5;
  d.entry.EnvelopeFrom = "app@example.test";
  // The first copy carries a relay_smtp mark and a sender that differs from the entry's
  // EnvelopeFrom. The second has no mark and the same sender. The srs and route values expected
  // below follow from these differences.
  d.entry.Copies = {
      catcher::Copy{"dev/outbox/1-fwd.eml", "outbound", "bob@far.example", "Q1:relay_smtp",
                    "SRS0=ab12=XY=example.test=app@fwd.example"},
      catcher::Copy{"mailboxes/example.test/alice/Q1.eml", "alice@example.test",
                    "alice@example.test", "", "app@example.test"}};
  // The value is folded over two lines, so d= must be found after a line break and a space.
  d.parsed.Headers = {{"DKIM-Signature", "v=1; a=rsa-sha256;\r\n d=example.test; s=sel1; b=abc"}};
  auto v = boost::json::parse(CatcherDetailJSON(d));
  const auto& delivery = v.at("delivery").as_array();
  EXPECT_TRUE(delivery.at(0).at("srs").as_bool());
  EXPECT_EQ(delivery.at(0).at("route").as_string(), "relay");
  EXPECT_FALSE(delivery.at(1).at("srs").as_bool());
  EXPECT_EQ(delivery.at(1).at("route").as_string(), "local");
  EXPECT_TRUE(v.at("dkim").at("signed").as_bool());
  EXPECT_EQ(v.at("dkim").at("domain").as_string(), "example.test");
  EXPECT_EQ(v.at("dkim").at("selector").as_string(), "sel1");
  const std::string page = CatcherMessageHTML(d, "delivery", "t", false);
  EXPECT_NE(page.find("(SRS rewrite)"), std::string::npos);
  EXPECT_NE(page.find("signed by d=example.test, s=sel1"), std::string::npos);

  // Without the header the same message counts as unsigned, so the fact is read from the parsed
  // headers and not kept elsewhere.
  d.parsed.Headers.clear();
  EXPECT_FALSE(boost::json::parse(CatcherDetailJSON(d)).at("dkim").at("signed").as_bool());

  // The exchangers, when looked up, in both; a resolver's words are escaped.
  d.routes = {catcher::Exchangers{"far.example", {"mx1.far.example", "mx2.far.example"}, ""},
              catcher::Exchangers{"<b>x", {}, "lookup <script>"}};
  v = boost::json::parse(CatcherDetailJSON(d));
  EXPECT_EQ(v.at("exchangers").at(0).at("hosts").at(1).as_string(), "mx2.far.example");
  // JSON gives the resolver's text back unchanged after parsing, while the page made from the same
  // data must escape it.
  EXPECT_EQ(v.at("exchangers").at(1).at("problem").as_string(), "lookup <script>");
  const std::string routed = CatcherMessageHTML(d, "delivery", "t", false);
  EXPECT_NE(routed.find("<td>mx1.far.example, mx2.far.example</td>"), std::string::npos) << routed;
  EXPECT_EQ(routed.find("<script>"), std::string::npos);
  EXPECT_EQ(routed.find("<b>x"), std::string::npos);
  // The spam filter's verdict, or why there is none.
  d.spam = {true, "add header", 6.5, 6, ""};
  v = boost::json::parse(CatcherDetailJSON(d));
  EXPECT_EQ(v.at("spam").at("action").as_string(), "add header");
  EXPECT_DOUBLE_EQ(v.at("spam").at("score").to_number<double>(), 6.5);
  // The page prints both numbers with two decimals, so 6.5 and 6 become 6.50 and 6.00.
  EXPECT_NE(CatcherMessageHTML(d, "delivery", "t", false)
                .find("Spam filter: add header, score 6.50 of 6.00"),
            std::string::npos);
  // An empty action with an error text stands for a filter that gave no answer. The page then
  // shows the reason in place of a score.
  d.spam = {true, "", 0, 0, "filter <down>"};
  EXPECT_NE(CatcherMessageHTML(d, "delivery", "t", false).find("no verdict (filter &lt;down&gt;)"),
            std::string::npos);
  EXPECT_EQ(boost::json::parse(CatcherDetailJSON(d)).at("spam").at("error").as_string(),
            "filter <down>");
  // The release form only with a release server.
  EXPECT_EQ(routed.find("/catcher/5/release"), std::string::npos);
  // The fifth argument switches the form on. The page checked just above was rendered without it
  // and so has no form.
  EXPECT_NE(CatcherMessageHTML(d, "delivery", "t", false, true)
                .find("action=\"/catcher/5/release\""),
            std::string::npos);
}

// A type passes with exactly one slash and a subtype, as the first two rows do. "nosubtype" and
// "a/b/c" break that shape, and text/html is refused although it is well formed, so a browser is
// not told to render it as a page.
TEST(CatcherView, SafeContentTypesAndDispositions) {
  const struct {
    const char* in;
    const char* want;
  } types[] = {{"application/pdf", "application/pdf"},
               {"image/svg+xml", "image/svg+xml"},
               {"text/html; charset=utf-8", "application/octet-stream"},
               {"", "application/octet-stream"},
               {"nosubtype", "application/octet-stream"},
               {"a/b/c", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(CatcherSafeContentType(t.in), t.want) << t.in;
  // Each é is two bytes in UTF-8, so it becomes two underscores in the plain name and %C3%A9 in
  // the extended one. Clients that know filename* get the real name.
  EXPECT_EQ(CatcherDisposition("résumé.pdf"),
            "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
  // An empty name gets a fixed one, and a plain ASCII name needs no filename* part.
  EXPECT_EQ(CatcherDisposition(""), "attachment; filename=\"attachment\"");
}

}  // namespace
}  // namespace postern::admin
