// A small DKIM verifier for the tests only: reads a DKIM-Signature field's
// tags, rebuilds what the signature covers with the package's own header
// and body canonicalisation, and checks b= and bh= with OpenSSL against a
// p= value. Enough to check signatures made elsewhere with our
// canonicalisation, and ours with an independent signature check.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "dkim/canon.h"
#include "dkim/key.h"
#include "dkim/sign.h"

namespace postern::dkim::testing {

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(POSTERN_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tags of a signature field, values with folding white space removed
// (h= keeps its names, split at the colons).
struct Tags {
  std::map<std::string, std::string> values;
  std::vector<std::string> names;
  std::string withoutB;  // the field with the b= value deleted
};

inline Tags ReadTags(std::string_view field) {
  Tags t;
  const size_t colon = field.find(':');
  std::string_view rest = field.substr(colon + 1);
  t.withoutB = std::string(field.substr(0, colon + 1));
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t semi = rest.find(';', pos);
    if (semi == std::string_view::npos) semi = rest.size();
    const std::string_view tag = rest.substr(pos, semi - pos);
    const size_t eq = tag.find('=');
    std::string piece(tag);
    if (eq != std::string_view::npos) {
      const std::string name(base::TrimSpace(tag.substr(0, eq)));
      std::string value;
      for (const char c : tag.substr(eq + 1)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value += c;
      }
      t.values[name] = value;
      if (name == "b") piece = std::string(tag.substr(0, eq + 1));
    }
    t.withoutB += piece;
    if (semi < rest.size()) t.withoutB += ';';
    pos = semi + 1;
  }
  std::string h = t.values["h"];
  size_t start = 0;
  while (start <= h.size()) {
    size_t c = h.find(':', start);
    if (c == std::string::npos) c = h.size();
    t.names.push_back(h.substr(start, c - start));
    start = c + 1;
  }
  return t;
}

// Checks the signature at index (0: the top one) of message with the
// public key p (base64). Returns "" when it verifies, else why not.
inline std::string Verify(std::string_view message, size_t index, const std::string& p) {
  auto msg = SplitMessage(message);
  if (!msg) return msg.error().Message();
  std::vector<HeaderField> sigs;
  for (const auto& h : msg->Headers) {
    if (base::EqualFold(h.Name, "DKIM-Signature")) sigs.push_back(h);
  }
  if (index >= sigs.size()) return "no such signature";
  const Tags tags = ReadTags(sigs[index].Text);
  auto values = tags.values;
  if (values["bh"] != BodyHash(msg->Body)) return "body hash differs";
  auto raw = DecodeBase64(p);
  auto sig = DecodeBase64(values["b"]);
  if (!raw || !sig) return "bad base64";
  const bool ed = values["a"] == "ed25519-sha256";
  EVP_PKEY* key = nullptr;
  if (ed) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(raw->data()),
                                      raw->size());
  } else {
    const auto* q = reinterpret_cast<const unsigned char*>(raw->data());
    key = d2i_PUBKEY(nullptr, &q, static_cast<long>(raw->size()));
  }
  if (key == nullptr) return "bad public key";
  std::string data = HeaderData(msg->Headers, tags.names, tags.withoutB);
  if (ed) data = SHA256(data);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? "" : "signature does not verify";
}

// The p= values of a ".dns" file ("<name> <record>" lines), by name.
inline std::map<std::string, std::string> ReadRecords(const std::string& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadTestFile(file));
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    const size_t p = line.find("p=");
    if (sp == std::string::npos || p == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(p + 2);
  }
  return out;
}

}  // namespace postern::dkim::testing
