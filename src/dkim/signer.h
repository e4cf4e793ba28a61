// The keys a configuration signs with (the engine reads them, once per
// build), and the deciding of which domain vouches for a message: the
// author's (From:) domain, read at intake. Immutable once made and shared
// by every delivery task; pure. Failures are error values that name the
// domain, never the key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dkim/sign.h"

namespace postern::dkim {

class Signer {
 public:
  // Keys by lower-cased domain, each already read and checked.
  explicit Signer(std::map<std::string, std::vector<SigningKey>, std::less<>> keys)
      : keys_(std::move(keys)) {}

  struct Signed {
    std::string Fields;     // the DKIM-Signature fields, for the top of the message
    std::string Selectors;  // "s1,s2", for the log
  };
  // Signs message as domain with each of its keys. Fails when domain has no
  // key, or as dkim::Sign fails.
  base::Result<Signed> Sign(std::string_view domain, std::string_view message,
                            int64_t unixTime) const;
  // The same for a message streamed by body (see dkim::SignStreamed).
  base::Result<Signed> SignStreamed(std::string_view domain, std::string_view head,
                                    uint64_t size, const BodyReader& body,
                                    int64_t unixTime) const;

 private:
  std::map<std::string, std::vector<SigningKey>, std::less<>> keys_;  // lower-cased domain
};

// The lower-cased domain of the one mailbox in the message's one From:
// field. Errors wrap ErrUnparsable: a header block that is not one, no
// From: field or more than one, a list of authors, an address that does
// not parse or whose domain is an address literal.
base::Result<std::string> AuthorDomain(std::string_view message);

}  // namespace postern::dkim
