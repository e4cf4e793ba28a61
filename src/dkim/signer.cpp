// The keyring of a configuration and the author's domain; see signer.h.
#include "dkim/signer.h"

#include <utility>

#include "base/quote.h"
#include "config/config.h"

namespace postern::dkim {

// Finds the keys of a domain and lets the free dkim::SignStreamed make the signature fields,
// adding the list of selectors used. A message held whole takes the same path as a streamed one,
// serving as its own head and as the source of its body. AuthorDomain returns a name in lower
// case, the form the keyring is searched in.
base::Result<Signer::Signed> Signer::Sign(std::string_view domain, std::string_view message,
                                          int64_t unixTime) const {
  // Captures just the view, so message's bytes must stay valid until signing returns.
  const BodyReader body = [message](uint64_t from, const RelaxedBodyCanon::Sink& sink) {
    sink(message.substr(static_cast<size_t>(from)));
    return base::Status{};
  };
  return SignStreamed(domain, message, message.size(), body, unixTime);
}

base::Result<Signer::Signed> Signer::SignStreamed(std::string_view domain, std::string_view head,
                                                  uint64_t size, const BodyReader& body,
                                                  int64_t unixTime) const {
  const auto it = keys_.find(base::ToLower(domain));
  if (it == keys_.end() || it->second.empty()) {
    return base::Fail("dkim: no key for " + base::Quote(std::string(domain)));
  }
  // Qualified, since the plain name would find this member function. it->first passes the
  // lower-cased domain, whatever case the caller used.
  auto fields = dkim::SignStreamed(head, size, body, it->first, it->second, unixTime);
  if (!fields) return std::unexpected(fields.error());
  Signed out;
  out.Fields = std::move(*fields);
  for (const auto& key : it->second) {
    if (!out.Selectors.empty()) out.Selectors += ',';
    out.Selectors += key.Selector;
  }
  return out;
}

base::Result<std::string> AuthorDomain(std::string_view message) {
  auto msg = SplitMessage(message);
  if (!msg) return std::unexpected(msg.error());
  const HeaderField* from = nullptr;
  for (const auto& h : msg->Headers) {
    // The loop runs on after the first match so that a second From: is noticed; stopping early
    // would pick one author silently.
    if (!base::EqualFold(h.Name, "From")) continue;
    if (from != nullptr) return base::Fail(base::Error::WithDetail(ErrUnparsable, "more than one From: field"));
    from = &h;
  }
  if (from == nullptr) return base::Fail(base::Error::WithDetail(ErrUnparsable, "no From: field"));
  std::string value(from->Text.substr(from->Text.find(':') + 1));
  // Unfolded: the mailbox parser reads blanks, not line ends.
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  auto mailbox = config::ParseMailbox(value);
  if (!mailbox) {
    return base::Fail(base::Error::WithDetail(ErrUnparsable, "From: " + mailbox.error().Message()));
  }
  // Splits at the last '@', as a quoted local part may hold one too: "a@b"@Example.org gives
  // example.org.
  const std::string domain = base::ToLower(mailbox->substr(mailbox->rfind('@') + 1));
  if (domain.empty() || domain.front() == '[') {
    return base::Fail(base::Error::WithDetail(ErrUnparsable, "From: no domain name"));
  }
  return domain;
}

}  // namespace postern::dkim
