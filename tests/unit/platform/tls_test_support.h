#pragma once
// Keys, self-signed certificates and PFX files for the TLS tests, made with OpenSSL at
// run time so that no key material is checked in and nothing expires.

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace fm::test {

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;

// EC P-256: generated in microseconds, where RSA-2048 takes a noticeable fraction of a
// second per key.
inline KeyPtr NewTestKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// One key shared by every test of the binary that does not care which key it gets.
inline EVP_PKEY* SharedTestKey() {
  static KeyPtr key = NewTestKey();
  return key.get();
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, signed
// by issuer_key under issuer's name (self-signed when no issuer is given).
inline CertPtr MakeCertificate(EVP_PKEY* key, const std::string& common_name,
                               X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
  CertPtr cert(X509_new());
  static long serial = 1;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0)
    throw std::runtime_error("X509_sign failed");
  return cert;
}

enum class PfxKind {
  kModern,  // PBES2 with AES-256, as current systems export
  kLegacy,  // RC2-40 for the certificates and 3DES for the key, as older systems export
};

// The DER bytes of a PFX holding cert, key and the optional chain, encrypted with
// `password`. kLegacy needs the OpenSSL legacy provider loaded.
inline std::string MakePfx(EVP_PKEY* key, X509* cert, const std::string& password,
                           PfxKind kind = PfxKind::kModern, STACK_OF(X509)* chain = nullptr) {
  const int key_nid =
      kind == PfxKind::kLegacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const int cert_nid =
      kind == PfxKind::kLegacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  // Older systems also protect the whole file with an HMAC-SHA1 rather than SHA-256.
  const int mac_iterations = kind == PfxKind::kLegacy ? -1 : 0;  // -1: no MAC yet
  std::unique_ptr<PKCS12, OpenSslFree> pfx(PKCS12_create(password.c_str(), "ferrymail test",
                                                         key, cert, chain, key_nid, cert_nid,
                                                         0, mac_iterations, 0));
  if (!pfx) throw std::runtime_error("PKCS12_create failed");
  if (kind == PfxKind::kLegacy &&
      PKCS12_set_mac(pfx.get(), password.c_str(), -1, nullptr, 0, 2048, EVP_sha1()) != 1)
    throw std::runtime_error("PKCS12_set_mac failed");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(pfx.get(), &der);
  if (length <= 0) throw std::runtime_error("i2d_PKCS12 failed");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace fm::test
