// DKIM signatures (RFC 6376, and RFC 8463 for Ed25519): c=relaxed/relaxed,
// the standard header set the message has, From signed once more than it
// occurs (so nobody can add one unnoticed), t= and no l=. Pure functions
// over bytes and keys; a header block that cannot be read is an error
// wrapping ErrUnparsable, a failing key an error of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dkim/canon.h"
#include "dkim/key.h"

namespace postern::dkim {

struct SigningKey {
  std::string Selector;
  PrivateKey Key;
};

// The h= list for these fields: each name of the standard set (From, To,
// Cc, Subject, Date, Message-ID, Reply-To, In-Reply-To, References,
// MIME-Version, Content-Type, Content-Transfer-Encoding) as often as the
// message has it, in that order, and From once more.
std::vector<std::string> SignedFieldNames(const std::vector<HeaderField>& headers);

// The bytes a signature covers (RFC 6376 section 3.7): for each name of
// names, the bottom-most field of that name not taken yet, relaxed, with CR
// LF (a name with no field left adds nothing); then signatureField (the
// DKIM-Signature field with an empty b=) relaxed, without a line end.
std::string HeaderData(const std::vector<HeaderField>& headers,
                       const std::vector<std::string>& names, std::string_view signatureField);

// The bh= value: base64 of the SHA-256 of the relaxed body.
std::string BodyHash(std::string_view body);

// Hands the message's bytes from offset `from` to its end to sink, piece by
// piece; an error stops the signing.
using BodyReader = std::function<base::Status(uint64_t from, const RelaxedBodyCanon::Sink& sink)>;

// Sign for a message that is not held whole: head is its first bytes (at
// least the whole header block), size its length, and body reads the rest,
// which is hashed in one pass as it streams by. Fails as Sign does, with
// body's error, or "dkim: header block longer than <n> bytes" when head
// ends inside the header block.
base::Result<std::string> SignStreamed(std::string_view head, uint64_t size,
                                       const BodyReader& body, std::string_view domain,
                                       const std::vector<SigningKey>& keys, int64_t unixTime);

// The DKIM-Signature fields for message signed as domain at unixTime, one
// per key in key order, each ending in CR LF: to be put on top of message,
// which must then leave unchanged. At least one key.
base::Result<std::string> Sign(std::string_view message, std::string_view domain,
                               const std::vector<SigningKey>& keys, int64_t unixTime);

}  // namespace postern::dkim
