// bcrypt for the console's administrator and the mailboxes' submission
// passwords: one checker and one hasher, both on libxcrypt's crypt_r with
// private state, so they are thread-safe. They block for the hash's cost:
// callers run them on the blocking pool. A malformed hash matches nothing.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace postern::config {

namespace {

// bcrypt reads no more than this many bytes of a password.
constexpr std::size_t kBcryptMaxPassword = 72;

bool isBcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '/';
}

// crypt_data is large (tens of KiB): keep it off the stack of a pool thread.
std::unique_ptr<crypt_data> newCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

}  // namespace

const base::Error ErrUnusablePassword("unusable password");

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  const char tens = hash[4];
  const char ones = hash[5];
  if (tens < '0' || tens > '3' || ones < '0' || ones > '9' || hash[6] != '$') return false;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : hash.substr(7)) {
    if (!isBcryptChar(c)) return false;
  }
  return true;
}

bool CheckBcrypt(std::string_view hash, std::string_view password) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // crypt takes C strings: a password with a NUL byte would be cut short
  // and compared by its prefix, so it can never be right.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string typed(password);
  const std::string stored(hash);
  auto data = newCryptData();
  const char* out = crypt_r(typed.c_str(), stored.c_str(), data.get());
  bool same = false;
  if (out != nullptr && out[0] != '*') {
    const std::size_t n = std::strlen(out);
    same = n == stored.size() && CRYPTO_memcmp(out, stored.data(), n) == 0;
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

base::Result<std::string> HashPassword(std::string_view password) {
  auto unusable = [](std::string_view why) {
    return std::unexpected(base::Error::WithDetail(ErrUnusablePassword, why));
  };
  if (password.empty()) return unusable("empty");
  if (password.find('\0') != std::string_view::npos) return unusable("contains a NUL byte");
  if (password.size() > kBcryptMaxPassword) return unusable("longer than 72 bytes");
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return base::Fail("password salt: no random bytes");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kPasswordCost, reinterpret_cast<const char*>(random),
                       static_cast<int>(sizeof random), setting, sizeof setting) == nullptr) {
    return base::Fail("password salt: bcrypt is not available");
  }
  const std::string typed(password);
  auto data = newCryptData();
  const char* out = crypt_r(typed.c_str(), setting, data.get());
  std::string hash;
  if (out != nullptr && out[0] != '*') hash = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!IsBcryptHash(hash)) return base::Fail("password hash: bcrypt failed");
  return hash;
}

}  // namespace postern::config
