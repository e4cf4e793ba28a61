// URL-encoded forms and query strings (Boost.URL does the decoding, "+" is a
// blank), and query-component escaping for links. Keys keep their order of
// arrival; a key may have several values. Broken percent-encoding is an
// error value, so callers can answer 400.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "web/http.h"

namespace postern::web {

class Values {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);

  // "k=v&k2=v2" in insertion order, each part escaped with QueryEscape.
  std::string Encode() const;

  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Parses "a=1&b=x+y&c" (no value: ""). Empty parts are skipped.
base::Result<Values> ParseQuery(std::string_view rawQuery);

// The request's form: the body's fields when the method is POST, PUT or
// PATCH and the Content-Type is application/x-www-form-urlencoded, followed
// by the query string's fields, so Get prefers a posted value.
base::Result<Values> ParseForm(const Request& req);

// Escapes s for a query component: everything but letters, digits and
// "-_.~" as %XX, blanks as "+".
std::string QueryEscape(std::string_view s);

}  // namespace postern::web
