#include "platform/pfx_file.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "platform/certificate_cache.h"

namespace fm::platform {

PfxParts::~PfxParts() {
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
}

PfxStatus ParsePfx(std::string_view bytes, const std::string& password, PfxParts& parts) {
  // PFX files exported by older systems are encrypted with RC2 or 3DES, which only the
  // legacy provider still has.
  CertificateCache::LoadPfxProviders();
  ERR_clear_error();
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* pfx = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
  if (pfx == nullptr) return PfxStatus::kNotPfx;
  const int parsed = PKCS12_parse(pfx, password.c_str(), &parts.key, &parts.cert, &parts.chain);
  PKCS12_free(pfx);
  return parsed == 1 ? PfxStatus::kOk : PfxStatus::kParseFailed;
}

}  // namespace fm::platform
