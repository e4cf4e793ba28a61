// The file source of the certificate manager: a generated self-signed pair
// loads and serves a real TLS 1.2+ handshake over memory BIOs; unreadable,
// garbled or mismatched files and the unbuilt ACME mode fail at New.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.h"
#include "certmanager/manager.h"
#include "support/tempdir.h"
#include "support/testcert.h"

namespace postern::certmanager {
namespace {

class CertFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  postern::testing::TempDir tmp_{"certmanager-test"};
  const std::string& dir_ = tmp_.path();
};

// Runs a handshake between a client and ctx over a BIO pair; returns the
// certificate the client saw (null on failure). max_version limits the client.
X509* handshake(SSL_CTX* server_ctx, int max_version) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client_ctx, max_version);
  SSL_CTX_set_security_level(client_ctx, 0);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *cbio = nullptr, *sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(server, sbio, sbio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false, failed = false;
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      client_done = r == 1;
      if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      server_done = r == 1;
      if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  X509* seen = (client_done && server_done) ? SSL_get1_peer_certificate(client) : nullptr;
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return seen;
}

TEST_F(CertFiles, FileModeServesTheLoadedPairFromTLS12Up) {
  const auto pair = postern::testing::MakeSelfSigned("mx.example.test");
  Options opts;
  opts.Mode = "  FILE ";
  opts.FileCertFile = " " + write("cert.pem", pair.certPEM) + " ";
  opts.FileKeyFile = write("key.pem", pair.keyPEM);
  auto m = New(nullptr, opts);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Mode(), "file");
  EXPECT_EQ((*m)->PollInterval(), std::chrono::seconds(60));
  auto tls = (*m)->TLSConfig();
  ASSERT_NE(tls, nullptr);

  X509* seen = handshake(tls->native_handle(), TLS1_3_VERSION);
  ASSERT_NE(seen, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(seen), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "mx.example.test");
  X509_free(seen);

  // A client that stops at TLS 1.1 is refused.
  EXPECT_EQ(handshake(tls->native_handle(), TLS1_1_VERSION), nullptr);

  // Start and Stop succeed and may repeat.
  boost::asio::io_context io;
  base::Context ctx(io.get_executor());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE((*m)->Start(ctx).has_value());
    (*m)->Stop();
  }
}

TEST_F(CertFiles, BrokenPairsFailAtNew) {
  const auto pair = postern::testing::MakeSelfSigned("mx.example.test");
  const auto other = postern::testing::MakeSelfSigned("mx.example.test");
  const std::string cert = write("cert.pem", pair.certPEM);
  const std::string key = write("key.pem", pair.keyPEM);
  const std::string other_key = write("other.pem", other.keyPEM);
  const std::string junk = write("junk.pem", "not a pem file\n");
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {dir_ + "/missing.pem", key, "open " + dir_ + "/missing.pem: no such file or directory"},
      {cert, dir_ + "/missing.pem", "open " + dir_ + "/missing.pem: no such file or directory"},
      {junk, key, "tls: load certificate " + junk + ": "},
      {cert, junk, "tls: load private key " + junk + ": "},
      {cert, other_key, "tls: private key " + other_key + " does not match certificate " + cert},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.FileCertFile = c.cert;
    opts.FileKeyFile = c.key;
    auto m = New(nullptr, opts);
    ASSERT_FALSE(m.has_value()) << c.cert << " " << c.key;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }
}

TEST(CertManagerModes, AcmeAndUnknownModesAreRefused) {
  Options opts;
  opts.Mode = "LetsEncrypt";
  auto m = New(nullptr, opts);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "certmanager: letsencrypt mode is not built yet");
  opts.Mode = "carrier pigeon";
  m = New(nullptr, opts);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "certmanager: unknown mode \"carrier pigeon\"");
}

}  // namespace
}  // namespace postern::certmanager
