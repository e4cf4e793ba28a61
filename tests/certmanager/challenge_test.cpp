// The http-01 handler as the challenge listener serves it: key
// authorisations for the tokens put up, and everything else sent to HTTPS.
#include <gtest/gtest.h>

#include <string>

#include "certmanager/challenge.h"

namespace postern::certmanager {
namespace {

TEST(ChallengeHandler, AnswersTokensAndSendsEverythingElseToHTTPS) {
  ChallengeHandler h;
  h.Put("tok-1_A", "tok-1_A.thumb");
  struct Case {
    const char *method, *target, *host;
    int status;
    const char *location, *body;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok-1_A", "mx.example.test", 200, "", "tok-1_A.thumb"},
      {"HEAD", "/.well-known/acme-challenge/tok-1_A", "mx.example.test", 200, "", "tok-1_A.thumb"},
      {"GET", "/.well-known/acme-challenge/tok-1_A?x", "mx.example.test", 200, "", "tok-1_A.thumb"},
      {"GET", "/.well-known/acme-challenge/other", "mx.example.test", 404, "", "Not Found\n"},
      {"GET", "/.well-known/acme-challenge/", "mx.example.test", 404, "", "Not Found\n"},
      {"GET", "/inbox?page=2&x=%20", "mx.example.test:8080", 302,
       "https://mx.example.test/inbox?page=2&x=%20", ""},
      {"HEAD", "/", "mx.example.test", 302, "https://mx.example.test/", ""},
      {"GET", "/a", "[::1]:80", 302, "https://[::1]/a", ""},
      {"POST", "/inbox", "mx.example.test", 400, "", "Use HTTPS\n"},
      {"PUT", "/", "mx.example.test:80", 400, "", "Use HTTPS\n"},
      {"GET", "/", "", 400, "", "Use HTTPS\n"},
  };
  for (const auto &c : cases) {
    const ChallengeReply r = h.Serve(c.method, c.target, c.host);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(r.Body, c.body) << c.method << " " << c.target;
  }
  h.Remove("tok-1_A");
  EXPECT_EQ(h.Serve("GET", "/.well-known/acme-challenge/tok-1_A", "h").Status, 404);
}

}  // namespace
}  // namespace postern::certmanager
