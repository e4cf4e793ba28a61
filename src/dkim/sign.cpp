// Signing; see sign.h. The body is hashed as it is canonicalised, piece by
// piece, so signing a large message costs no second copy of its body. Both
// signatures of a message share that one body hash.
#include "dkim/sign.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "base/quote.h"

namespace postern::dkim {

namespace {

constexpr std::array<std::string_view, 12> kStandardSet = {
    "From",       "To",          "Cc",         "Subject",      "Date",
    "Message-ID", "Reply-To",    "In-Reply-To", "References",  "MIME-Version",
    "Content-Type", "Content-Transfer-Encoding"};

// Lines of the signature field stay below 78 characters.
constexpr size_t kLineWidth = 76;

// "h=From:To:...;" folded at colons where a line would grow too long.
std::string foldedNames(const std::vector<std::string>& names, size_t column) {
  std::string out = "h=";
  column += 2;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string piece = names[i] + (i + 1 < names.size() ? ":" : ";");
    if (column + piece.size() > kLineWidth && i > 0) {
      out += "\r\n\t";
      column = 8;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

// The b= value, in lines of 64 characters after the first.
std::string foldedSignature(std::string_view b64) {
  std::string out;
  constexpr size_t kFirst = 60, kRest = 64;
  out.append(b64.substr(0, kFirst));
  for (size_t i = kFirst; i < b64.size(); i += kRest) {
    out += "\r\n\t";
    out.append(b64.substr(i, kRest));
  }
  return out;
}

}  // namespace

std::vector<std::string> SignedFieldNames(const std::vector<HeaderField>& headers) {
  std::vector<std::string> names;
  for (const std::string_view name : kStandardSet) {
    size_t count = 0;
    for (const auto& h : headers) {
      if (base::EqualFold(h.Name, name)) ++count;
    }
    if (name == "From") ++count;
    for (size_t i = 0; i < count; ++i) names.emplace_back(name);
  }
  return names;
}

std::string HeaderData(const std::vector<HeaderField>& headers,
                       const std::vector<std::string>& names, std::string_view signatureField) {
  std::string out;
  std::vector<bool> taken(headers.size(), false);
  for (const auto& name : names) {
    for (size_t i = headers.size(); i > 0; --i) {
      if (taken[i - 1] || !base::EqualFold(headers[i - 1].Name, name)) continue;
      taken[i - 1] = true;
      out += RelaxedHeader(headers[i - 1].Text);
      out += "\r\n";
      break;
    }
  }
  out += RelaxedHeader(signatureField);
  return out;
}

namespace {

// SHA-256 over what the canonicaliser hands out, as base64.
class BodyHasher {
 public:
  BodyHasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(std::string_view piece) { canon_.Feed(piece, sink_); }
  std::string Final() {
    canon_.Finish(sink_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return Base64(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  RelaxedBodyCanon canon_;
  RelaxedBodyCanon::Sink sink_ = [this](std::string_view piece) {
    EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
  };
};

base::Result<std::string> signWith(const std::vector<HeaderField>& headers, std::string_view bh,
                                   std::string_view domain, const std::vector<SigningKey>& keys,
                                   int64_t unixTime) {
  if (keys.empty()) return base::Fail("dkim: no key to sign with");
  const std::vector<std::string> names = SignedFieldNames(headers);
  std::string out;
  for (const auto& key : keys) {
    std::string field = "DKIM-Signature: v=1; a=" + std::string(SignatureAlgorithm(key.Key.Kind())) +
                        "; c=relaxed/relaxed; d=" + std::string(domain) + ";\r\n\ts=" +
                        key.Selector + "; t=" + std::to_string(unixTime) + ";\r\n\t";
    field += foldedNames(names, 8);
    field += "\r\n\tbh=" + std::string(bh) + ";\r\n\tb=";
    auto sig = key.Key.Sign(HeaderData(headers, names, field));
    if (!sig) {
      return base::FailWrap("dkim: sign with selector " + base::Quote(key.Selector) + ": ",
                            sig.error());
    }
    field += foldedSignature(Base64(*sig));
    field += "\r\n";
    out += field;
  }
  return out;
}

}  // namespace

std::string BodyHash(std::string_view body) {
  BodyHasher h;
  h.Update(body);
  return h.Final();
}

base::Result<std::string> Sign(std::string_view message, std::string_view domain,
                               const std::vector<SigningKey>& keys, int64_t unixTime) {
  if (keys.empty()) return base::Fail("dkim: no key to sign with");
  auto msg = SplitMessage(message);
  if (!msg) return std::unexpected(msg.error());
  return signWith(msg->Headers, BodyHash(msg->Body), domain, keys, unixTime);
}

base::Result<std::string> SignStreamed(std::string_view head, uint64_t size,
                                       const BodyReader& body, std::string_view domain,
                                       const std::vector<SigningKey>& keys, int64_t unixTime) {
  if (keys.empty()) return base::Fail("dkim: no key to sign with");
  auto msg = SplitMessage(head);
  if (!msg) return std::unexpected(msg.error());
  BodyHasher h;
  if (msg->HeaderEnded) {
    const auto from = static_cast<uint64_t>(msg->Body.data() - head.data());
    if (auto st = body(from, [&h](std::string_view piece) { h.Update(piece); }); !st) {
      return std::unexpected(st.error());
    }
  } else if (head.size() < size) {
    return base::Fail("dkim: header block longer than " + std::to_string(head.size()) +
                      " bytes");
  }
  return signWith(msg->Headers, h.Final(), domain, keys, unixTime);
}

}  // namespace postern::dkim
