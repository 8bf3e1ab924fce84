#pragma once

// Certificates made at test time for tests that speak TLS: a certificate
// authority, intermediates below it, and server certificates with the names
// a test needs. Made with OpenSSL's own calls, independent of the code
// under test; EC P-256 keys, valid from an hour ago for two days.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "testutil/tempdir.h"

namespace tb::testutil {

class TestCA {
 public:
  // A self-signed root.
  explicit TestCA(std::string_view name = "tessik-backup test CA") : key_(NewKey()) {
    cert_ = Make(name, key_.get(), nullptr, "critical,CA:TRUE", "critical,keyCertSign,cRLSign", "");
  }

  // An intermediate authority signed by this one.
  TestCA Intermediate(std::string_view name) const {
    TestCA ica(Empty{});
    ica.key_ = NewKey();
    ica.cert_ =
        Make(name, ica.key_.get(), this, "critical,CA:TRUE", "critical,keyCertSign,cRLSign", "");
    ica.chain_ = ica.CertPEM() + chain_;
    ica.root_ = RootPEM();
    return ica;
  }

  struct Issued {
    std::filesystem::path cert;  // the certificate, then the chain up to the root (excluded)
    std::filesystem::path key;   // its private key, PEM, not encrypted
  };

  // A server certificate with the common name `name` for the subject
  // alternative names `sans` ("DNS:localhost,IP:127.0.0.1"), written as
  // <stem>.crt and <stem>.key in dir (stem: the name), replacing files that
  // are there. An intermediate puts its own certificate (and its parents
  // but the root) after the server's, as a server sends them.
  Issued Issue(const TempDir& dir, std::string_view name, std::string_view sans,
               std::string_view stem = "") const {
    auto key = NewKey();
    auto cert = Make(name, key.get(), this, "critical,CA:FALSE", "critical,digitalSignature",
                     std::string(sans));
    std::string file(stem.empty() ? name : stem);
    return {dir.Write(file + ".crt", Pem(cert.get()) + chain_),
            dir.Write(file + ".key", KeyPem(key.get()))};
  }

  // This authority's certificate, PEM.
  std::string CertPEM() const { return Pem(cert_.get()); }
  // The root's certificate, PEM: what a client trusts.
  std::string RootPEM() const { return root_.empty() ? CertPEM() : root_; }

  // A key in PEM, encrypted with `password`: a file a server cannot use
  // without asking for it.
  static std::string EncryptedKeyPEM(std::string_view password) {
    auto key = NewKey();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    std::string pw(password);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(),
                             reinterpret_cast<unsigned char*>(pw.data()),
                             static_cast<int>(pw.size()), nullptr, nullptr);
    return Drain(bio.get());
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  struct Empty {};
  explicit TestCA(Empty) : key_(nullptr, EVP_PKEY_free) {}

  static Key NewKey() {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k) ADD_FAILURE() << "EC key generation failed";
    return k;
  }

  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  static std::string Pem(X509* c) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    return Drain(bio.get());
  }

  static std::string KeyPem(EVP_PKEY* k) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(bio.get());
  }

  // A certificate for `key` named `name`, signed by `issuer` (self-signed
  // when null).
  static Cert Make(std::string_view name, EVP_PKEY* key, const TestCA* issuer,
                   const std::string& constraints, const std::string& usage,
                   const std::string& sans) {
    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME* subject = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.data()),
                               static_cast<int>(name.size()), -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert_.get() : c.get();
    EVP_PKEY* signKey = issuer != nullptr ? issuer->key_.get() : key;
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      if (value.empty()) return;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (ext == nullptr) {
        ADD_FAILURE() << "extension " << OBJ_nid2sn(nid) << "=" << value;
        return;
      }
      X509_add_ext(c.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, constraints);
    add(NID_key_usage, usage);
    add(NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add(NID_authority_key_identifier, "keyid:always");
    if (!sans.empty()) {
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, sans);
    }
    if (X509_sign(c.get(), signKey, EVP_sha256()) == 0) ADD_FAILURE() << "signing failed";
    return c;
  }

  Key key_;
  Cert cert_{nullptr, X509_free};
  std::string chain_;  // PEM of the intermediates from this one up, the root excluded
  std::string root_;   // PEM of the root, for an intermediate
};

// The common case: a root in dir/ca.crt and a server certificate for
// localhost, 127.0.0.1 and ::1 issued by it (dir/server.crt, dir/server.key).
struct TestCerts {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};

inline TestCerts MakeTestCerts(const TempDir& dir) {
  TestCA ca;
  TestCA::Issued s = ca.Issue(dir, "server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  return {dir.Write("ca.crt", ca.CertPEM()), s.cert, s.key};
}

}  // namespace tb::testutil
