#pragma once
// Message digests, HMAC-MD5 and random bytes over OpenSSL 3's EVP interfaces. Every
// function returns raw digest bytes (not hex); hex.h turns them into text where a protocol
// wants that. Any OpenSSL failure surfaces as std::runtime_error: these calls only fail
// when the library itself is broken or out of memory, which callers cannot recover from
// case by case.

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace fm::platform {

std::string Md5(std::string_view data);     // 16 bytes
std::string Sha1(std::string_view data);    // 20 bytes
std::string Sha256(std::string_view data);  // 32 bytes

// HMAC with MD5 as the hash (CRAM-MD5 and APOP-style challenges). A key of any length is
// accepted, including an empty one. Returns 16 bytes.
std::string HmacMd5(std::string_view key, std::string_view data);

// n bytes from OpenSSL's CSPRNG. Throws std::runtime_error when the generator cannot
// deliver (for example not yet seeded).
std::string RandomBytes(size_t n);

// Incremental hashing, for inputs too large to hold in memory at once (message files).
// Feeding the input in any split gives the same result as the one-shot functions.
class Digest {
 public:
  enum Algorithm { kMd5, kSha1, kSha256 };

  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view data);

  // Returns the raw digest of everything fed since construction or the previous Final,
  // and starts over empty so the same object can hash the next input.
  std::string Final();

  // Size in bytes of what Final returns.
  size_t Size() const;

 private:
  void Start();

  Algorithm algorithm_;
  evp_md_ctx_st* ctx_ = nullptr;  // null only after being moved from
};

}  // namespace fm::platform
