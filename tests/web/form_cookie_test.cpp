// Forms, query strings and cookies as the console reads and writes them:
// decoding ("+" as a blank, percent escapes), first and all values, which
// bodies count as forms, broken escapes refused, the cookie a request
// carries, and the exact Set-Cookie lines we send.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/cookie.h"
#include "web/form.h"
#include "web/http.h"

namespace postern::web {
namespace {

TEST(FormTest, ParseQueryDecodesAndKeepsOrder) {
  // One string holds the odd shapes: a key given twice, a key without "=", an empty key, an empty
  // piece between two "&", an empty value, and a three-byte UTF-8 character. "a+b%20c" gives "a b
  // c", as both spellings stand for a blank.
  auto v = ParseQuery("name=a+b%20c&to=x%40y.org&to=z%40y.org&flag&=empty&&e=&u=%E2%82%AC");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Get("name"), "a b c");
  EXPECT_EQ(v->Get("to"), "x@y.org");
  EXPECT_EQ(v->GetAll("to"), (std::vector<std::string>{"x@y.org", "z@y.org"}));
  // Get returns "" both for a key without a value and for a missing one; only Has tells them
  // apart.
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("flag"), "");
  EXPECT_EQ(v->Get(""), "empty");
  EXPECT_TRUE(v->Has("e"));
  EXPECT_EQ(v->Get("u"), "\xE2\x82\xAC");
  EXPECT_FALSE(v->Has("missing"));
  EXPECT_EQ(v->Get("missing"), "");
  EXPECT_TRUE(v->GetAll("missing").empty());

  // In turn: no hex digits, an escape cut short, a broken escape in a key, and a good pair before
  // a bad one. A single broken escape refuses the whole string, so no partial result comes back.
  for (const char* bad : {"a=%zz", "a=%4", "%g0=1", "ok=1&bad=%"}) {
    EXPECT_FALSE(ParseQuery(bad).has_value()) << bad;
  }
}

TEST(FormTest, ParseFormTakesUrlencodedBodiesFirstThenTheQuery) {
  struct Case {
    std::string method, contentType, body, query;
    // Not looked at when ok is false.
    std::string wantCSRF;  // Get("csrf")
    bool ok;
  };
  // In the first row both sources hold "csrf" and Get returns the first value, "body", because
  // body values go in ahead of the query's. The second row shows that the media type is compared
  // without case and its parameters are ignored.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", "csrf=body&x=1", "csrf=query", "body", true},
      {"POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", "csrf=b+1", "", "b 1", true},
      {"PUT", "application/x-www-form-urlencoded", "csrf=put", "", "put", true},
      // Bodies of other types, and of GET, are not forms; the query still is.
      {"POST", "application/json", "csrf=body", "csrf=query", "query", true},
      {"POST", "", "csrf=body", "", "", true},
      {"GET", "application/x-www-form-urlencoded", "csrf=body", "csrf=q", "q", true},
      {"POST", "application/x-www-form-urlencoded", "csrf=%zz", "", "", false},
      {"GET", "", "", "csrf=%", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentType + " " + c.body + " ?" + c.query);
    // The query goes in undecoded. NewRequest therefore accepts even "csrf=%", and it is ParseForm
    // that must refuse it.
    auto req = NewRequest(c.method, "/login" + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_TRUE(req.has_value());
    // An empty contentType stands for a request without the header.
    if (!c.contentType.empty()) req->Header.Set("Content-Type", c.contentType);
    req->Body = c.body;
    auto form = ParseForm(*req);
    ASSERT_EQ(form.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(form->Get("csrf"), c.wantCSRF);
    }
  }
}

TEST(FormTest, QueryEscapeRoundTrips) {
  // Since a blank becomes "+", a real plus must become "%2B", or it would come back as a blank.
  // Bytes outside ASCII are escaped one by one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-text_1.~", "plain-text_1.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"x@y.org/&=?#%", "x%40y.org%2F%26%3D%3F%23%25"},
      {"\xE2\x82\xAC", "%E2%82%AC"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QueryEscape(in), want) << in;
    Values v;
    // Goes through Encode and ParseQuery as well, so that writer and reader are shown to agree on
    // each value.
    v.Add("k", in);
    auto back = ParseQuery(v.Encode());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Get("k"), in);
  }
}

TEST(CookieTest, FirstCookieOfANameOverAllHeaders) {
  Request req;
  // "mailadmx" must not match as a prefix. The blanks around the pair and the quotes around its
  // value are dropped, and the later "mailadm" values, here and in the second header, lose to the
  // first.
  req.Header.Add("Cookie", "theme=dark; mailadmx=nope;  mailadm=\"abc123\" ; mailadm=second");
  req.Header.Add("Cookie", "other=1; mailadm=third");
  EXPECT_EQ(GetCookie(req, "mailadm"), "abc123");
  EXPECT_EQ(GetCookie(req, "theme"), "dark");
  EXPECT_EQ(GetCookie(req, "other"), "1");
  EXPECT_EQ(GetCookie(req, "missing"), std::nullopt);

  Request empty;
  // A cookie with an empty value is present and gives "", not nullopt.
  empty.Header.Add("Cookie", "mailadm=");
  EXPECT_EQ(GetCookie(empty, "mailadm"), "");

  // A malformed cookie is skipped, and a later good one of the name found.
  Request bad;
  // The backslash makes the first value invalid, and "junk" has no "=".
  bad.Header.Add("Cookie", "mailadm=a\\b; junk; mailadm=good");
  EXPECT_EQ(GetCookie(bad, "mailadm"), "good");
  EXPECT_EQ(GetCookie(Request{}, "mailadm"), std::nullopt);
}

TEST(CookieTest, SetCookieLines) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  auto make = [](std::string name, std::string value, std::string path = "") {
    Cookie c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    c.Path = std::move(path);
    return c;
  };
  Cookie session = make("mailadm", "0123abcd", "/");
  session.MaxAge = 3600;
  session.HttpOnly = true;
  session.SameSite = SameSite::Lax;
  // Logging out sends the same name and path with an empty value and no lifetime; a browser
  // replaces a cookie only when these match.
  Cookie logout = session;
  logout.Value = "";
  logout.MaxAge = 0;
  Cookie expired = make("x", "y");
  // A negative age is written as Max-Age=0, the same as zero. A cookie whose MaxAge was never set,
  // like secure below, gets no Max-Age at all.
  expired.MaxAge = -1;
  // The blank and the comma make the writer put the value in quotes.
  Cookie secure = make("s", "a b,c");
  secure.Secure = true;
  secure.SameSite = SameSite::Strict;
  // Bytes that could end a value or start a new attribute are dropped: the value shrinks to
  // "abcd", and without its ";" the Domain text is only part of the path.
  const Cookie dirty = make("d", "a;b\"c\\d", "/x;Domain=evil");
  const std::vector<Case> cases = {
      {session, "mailadm=0123abcd; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax"},
      {logout, "mailadm=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {expired, "x=y; Max-Age=0"},
      {secure, "s=\"a b,c\"; Secure; SameSite=Strict"},
      {dirty, "d=abcd; Path=/xDomain=evil"},
      {make("bad name", "v"), ""},
      {make("", "v"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SetCookieValue(c.cookie), c.want) << c.want;

  Response res;
  SetCookie(res, session);
  // An invalid name yields an empty line, and SetCookie then adds no header, so only the session
  // cookie is found below.
  SetCookie(res, make("bad name", ""));
  EXPECT_EQ(
      res.Header.Values("Set-Cookie"),
      (std::vector<std::string>{"mailadm=0123abcd; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax"}));
}

}  // namespace
}  // namespace postern::web
