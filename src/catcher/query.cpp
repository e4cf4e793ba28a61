// Search terms to SQL: values are bound, never spliced in; LIKE wildcards in
// a value are escaped, and free words reach FTS5 as quoted strings so its
// own operators in them mean nothing.
#include "catcher/query.h"

#include <cctype>

namespace postern::catcher {

namespace {

// Turns search text into a Query and a Query into an SQL condition with its bind values.
// ParseQuery draws terms one by one through nextTerm, sorts the known key and value pairs into
// their lists and keeps whatever it does not recognise as a free word, so no input is an error.
// ToSQL then joins one clause per value with AND, the free words sharing a single clause, and
// pushes arguments in the order of the question marks it writes, so a clause and its pushes must
// change together.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The next term: a run of non-blanks, where a double-quoted stretch may
// hold blanks (the quotes are dropped).
std::string nextTerm(std::string_view text, size_t& at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  std::string term;
  bool quoted = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) break;
    term += c;
  }
  return term;
}

// Makes a "contains" pattern: 50%_a becomes %50\%\_a%. The backslash is escaped too, and it counts
// as an escape because each LIKE in ToSQL names it with ESCAPE.
std::string likePattern(std::string_view value) {
  std::string out = "%";
  for (const char c : value) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string ftsPhrase(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    // FTS5 writes a quote inside a string as two, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Query ParseQuery(std::string_view text) {
  Query q;
  size_t at = 0;
  while (at < text.size()) {
    std::string term = nextTerm(text, at);
    // Trailing blanks or a bare pair of quotes give an empty term; that is not the end of the
    // text, which at alone decides.
    if (term.empty()) continue;
    // Split at the first colon: subject:re:x has the value re:x. Without a colon the key stays
    // empty and the term ends up among the words.
    const size_t colon = term.find(':');
    const std::string key = colon == std::string::npos ? "" : lower(term.substr(0, colon));
    const std::string value = colon == std::string::npos ? "" : term.substr(colon + 1);
    if (key == "from" && !value.empty()) {
      q.From.push_back(value);
    } else if (key == "to" && !value.empty()) {
      q.To.push_back(value);
    } else if (key == "subject" && !value.empty()) {
      q.Subject.push_back(value);
    } else if (key == "inbox" && !value.empty()) {
      q.Inbox.push_back(lower(value));
    } else if (key == "has" && lower(value) == "attachment") {
      q.HasAttachment = true;
    } else if (key == "is" && lower(value) == "unread") {
      q.Unread = true;
    } else {
      q.Words.push_back(std::move(term));
    }
  }
  return q;
}

Condition ToSQL(const Query& q) {
  Condition c;
  auto add = [&](std::string sql) {
    if (!c.SQL.empty()) c.SQL += " AND ";
    c.SQL += std::move(sql);
  };
  for (const auto& v : q.From) {
    add("(m.from_ LIKE ? ESCAPE '\\' OR m.envelope_from LIKE ? ESCAPE '\\')");
    c.Args.push_back(likePattern(v));
    c.Args.push_back(likePattern(v));
  }
  for (const auto& v : q.To) {
    add("(m.to_ LIKE ? ESCAPE '\\' OR m.cc LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM copies c "
        "WHERE c.message = m.id AND c.recipient LIKE ? ESCAPE '\\'))");
    for (int i = 0; i < 3; ++i) c.Args.push_back(likePattern(v));
  }
  for (const auto& v : q.Subject) {
    add("m.subject LIKE ? ESCAPE '\\'");
    c.Args.push_back(likePattern(v));
  }
  for (const auto& v : q.Inbox) {
    add("EXISTS (SELECT 1 FROM copies c WHERE c.message = m.id AND c.inbox = ?)");
    c.Args.push_back(v);
  }
  if (q.HasAttachment) add("m.attachments > 0");
  if (q.Unread) add("m.unread = 1");
  if (!q.Words.empty()) {
    std::string match;
    // FTS5 reads phrases side by side as AND, so the words a and b become "a" "b", bound as one
    // argument.
    for (const auto& w : q.Words) match += (match.empty() ? "" : " ") + ftsPhrase(w);
    add("m.id IN (SELECT rowid FROM body WHERE body MATCH ?)");
    c.Args.push_back(std::move(match));
  }
  if (c.SQL.empty()) c.SQL = "1";
  return c;
}

}  // namespace postern::catcher
