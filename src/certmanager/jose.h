// The cryptographic pieces of our ACME client, on OpenSSL: base64url without
// padding, the EC P-256 keys (account and certificate), the account key as a
// JWK with its RFC 7638 thumbprint, flattened JWS signed with ES256 (raw
// r||s, not DER) and PKCS#10 requests naming the hosts as SANs. Pure
// functions with no I/O, safe from any thread; failures are error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_pkey_st;

namespace postern::certmanager {

using PKey = std::shared_ptr<evp_pkey_st>;

std::string Base64URL(std::string_view data);
// Accepts the unpadded alphabet only (and tolerates trailing "=").
base::Result<std::string> DecodeBase64URL(std::string_view text);

base::Result<PKey> GenerateP256Key();
base::Result<PKey> ParsePrivateKeyPEM(std::string_view pem);
// PKCS#8 PEM, unencrypted: the cache directory's mode is its protection.
base::Result<std::string> PrivateKeyPEM(const PKey& key);

// {"crv":"P-256","kty":"EC","x":"…","y":"…"}: the required members in
// lexicographic order without blanks, which is also the thumbprint input.
base::Result<std::string> JWK(const PKey& key);
// base64url(SHA-256(JWK)), the account part of every key authorisation.
base::Result<std::string> Thumbprint(const PKey& key);

// The flattened JSON serialisation {"protected":…,"payload":…,"signature":…}
// of payload under the given protected header (both JSON texts). An empty
// payload stays empty: that is a POST-as-GET.
base::Result<std::string> SignJWS(const PKey& key, std::string_view protectedHeader,
                                  std::string_view payload);

// A DER certificate request for names (the first also the subject's common
// name), signed by key with SHA-256.
base::Result<std::string> CertificateRequestDER(const PKey& key,
                                                const std::vector<std::string>& names);

}  // namespace postern::certmanager
