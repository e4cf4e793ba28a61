// Form and query parsing; see form.h.
#include "web/form.h"

#include <algorithm>
#include <cctype>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace postern::web {

namespace urls = boost::urls;

namespace {

base::Result<std::string> unescapeComponent(std::string_view raw) {
  auto pct = urls::make_pct_string_view(raw);
  if (!pct) return base::Fail("invalid URL escape " + std::string(raw));
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return pct->decode(opt);
}

std::string lowerTrimmedMediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.front()))) {
    contentType.remove_prefix(1);
  }
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.back()))) {
    contentType.remove_suffix(1);
  }
  std::string out(contentType);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Status parseInto(Values& out, std::string_view raw) {
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    auto key = unescapeComponent(part.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = unescapeComponent(part.substr(eq + 1));
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    out.Add(std::move(*key), std::move(value));
  }
  return {};
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::ranges::any_of(entries_, [key](const auto& e) { return e.first == key; });
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : entries_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

base::Result<Values> ParseQuery(std::string_view rawQuery) {
  Values out;
  if (auto st = parseInto(out, rawQuery); !st) return std::unexpected(st.error());
  return out;
}

base::Result<Values> ParseForm(const Request& req) {
  Values out;
  const bool hasBody = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (hasBody && lowerTrimmedMediaType(req.Header.Get("Content-Type")) ==
                     "application/x-www-form-urlencoded") {
    if (auto st = parseInto(out, req.Body); !st) return std::unexpected(st.error());
  }
  if (auto st = parseInto(out, req.RawQuery); !st) return std::unexpected(st.error());
  return out;
}

std::string QueryEscape(std::string_view s) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return urls::encode(s, urls::unreserved_chars, opt);
}

}  // namespace postern::web
