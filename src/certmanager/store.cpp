// The ACME cache on disk; see store.h. Host names reach this file only
// after the source has checked them to be plain DNS names, so they are safe
// as file names.
#include "certmanager/store.h"

#include <cctype>

#include "base/fs.h"

namespace postern::certmanager {

namespace {
constexpr const char* kAccountKeyFile = "account.key";
}  // namespace

std::string certStore::FolderName(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string name;
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-') {
      name += static_cast<char>(std::tolower(u));
    } else {
      name += '_';
    }
  }
  if (name.empty() || name.find_first_not_of("._") == std::string::npos) name = "authority";
  return name;
}

certStore::certStore(const std::string& root, std::string_view directoryURL)
    : dir_(base::JoinPath(root, FolderName(directoryURL))) {}

base::Status certStore::Ensure() const { return base::MkdirAll(dir_, 0700); }

std::string certStore::path(const std::string& host) const {
  return base::JoinPath(dir_, host + ".pem");
}

base::Result<PKey> certStore::AccountKey() const {
  const std::string file = base::JoinPath(dir_, kAccountKeyFile);
  auto text = base::ReadFile(file);
  if (text) {
    auto key = ParsePrivateKeyPEM(*text);
    if (!key) return base::FailWrap(file + ": ", key.error());
    return key;
  }
  if (!base::IsNotExist(text.error())) return std::unexpected(text.error());
  auto key = GenerateP256Key();
  if (!key) return key;
  auto pem = PrivateKeyPEM(*key);
  if (!pem) return std::unexpected(pem.error());
  if (auto st = base::WriteFileAtomic(file, *pem, {.mode = 0600}); !st) {
    return std::unexpected(st.error());
  }
  return key;
}

base::Result<std::shared_ptr<const KeyPair>> certStore::Load(const std::string& host) const {
  const std::string file = path(host);
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  // One file holds both: the key block and the certificate blocks.
  return ParseKeyPair(*text, *text, file, file);
}

base::Status certStore::Save(const std::string& host, std::string_view keyPEM,
                             std::string_view chainPEM) const {
  std::string text(keyPEM);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(chainPEM);
  return base::WriteFileAtomic(path(host), text, {.mode = 0600});
}

}  // namespace postern::certmanager
