/*
 * Wraps OpenSSL's EVP interface for one-shot MD5, SHA-1 and SHA-256 digests, HMAC-MD5, random
 * bytes, and an incremental Digest class, turning every OpenSSL failure into a std::runtime_error
 * through Fail. Digest owns one EVP_MD_CTX that is initialised at construction and again after
 * each Final, so one object can hash several messages in turn. Moving a Digest hands its context
 * over and leaves the source without one.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

namespace fm::platform {

namespace {

// Always throws; being noreturn lets MdFor end in a call to it without a return statement.
[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

const EVP_MD* MdFor(Digest::Algorithm algorithm) {
  switch (algorithm) {
    case Digest::kMd5:
      return EVP_md5();
    case Digest::kSha1:
      return EVP_sha1();
    case Digest::kSha256:
      return EVP_sha256();
  }
  // Reached only for a value outside the three enumerators.
  Fail("unknown digest algorithm");
}

std::string OneShot(const EVP_MD* md, std::string_view data) {
  // EVP_MAX_MD_SIZE fits any digest; the real size comes back in length, for example 32 bytes for
  // SHA-256 or 16 for MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) Fail("EVP_Digest");
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string Md5(std::string_view data) { return OneShot(EVP_md5(), data); }
std::string Sha1(std::string_view data) { return OneShot(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return OneShot(EVP_sha256(), data); }

std::string HmacMd5(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Fail("EVP_MAC_fetch(HMAC)");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) Fail("EVP_MAC_CTX_new");

  char digest_name[] = "MD5";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // EVP_MAC_init treats a null key as "keep the previous key", so an empty key needs a
  // non-null pointer to be taken as a real zero-length key.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());

  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // The three steps short-circuit, and the context is freed on both outcomes before Fail can
  // throw, so a failure does not leak it.
  bool ok = EVP_MAC_init(ctx, key_bytes, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &length, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) Fail("HMAC-MD5");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  // RAND_bytes takes an int count, so very large requests go in slices.
  while (done < n) {
    // For n = 3,000,000,000 the first slice is INT_MAX (2,147,483,647) bytes and the second is the
    // remaining 852,516,353.
    size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                   static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("OpenSSL: RAND_bytes failed");
    }
    done += chunk;
  }
  return out;
}

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Fail("EVP_MD_CTX_new");
  Start();
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

// The source keeps its algorithm but loses its context.
Digest::Digest(Digest&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Digest::Start() {
  if (EVP_DigestInit_ex(ctx_, MdFor(algorithm_), nullptr) != 1) Fail("EVP_DigestInit_ex");
}

void Digest::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Fail("EVP_DigestUpdate");
}

std::string Digest::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, out, &length) != 1) Fail("EVP_DigestFinal_ex");
  // Re-initialising here means the next Update starts a fresh message of the same algorithm.
  Start();
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Taken from the algorithm rather than the context.
size_t Digest::Size() const { return static_cast<size_t>(EVP_MD_get_size(MdFor(algorithm_))); }

}  // namespace fm::platform
