#pragma once
// Reading a PFX (PKCS#12) file's contents: the private key, its certificate and the
// chain, as server certificates and signing keys both come in this form.

#include <openssl/types.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace fm::platform {

// What a PFX holds; each part may be null. Frees what it still owns.
struct PfxParts {
  PfxParts() = default;
  ~PfxParts();
  PfxParts(const PfxParts&) = delete;
  PfxParts& operator=(const PfxParts&) = delete;

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
};

enum class PfxStatus {
  kOk,
  kNotPfx,       // the bytes are no PKCS#12 structure
  kParseFailed,  // a PKCS#12 structure that would not open: wrong password, unknown cipher
};

// Parses `bytes` with `password`. On failure OpenSSL's error queue still holds the
// reason, for the caller to report and clear.
PfxStatus ParsePfx(std::string_view bytes, const std::string& password, PfxParts& parts);

}  // namespace fm::platform
