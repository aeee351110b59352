#pragma once
// RC4 stream cipher, kept in-house because OpenSSL 3 only offers it through the legacy
// provider, which a default installation does not load. It exists for compatibility with
// stored data and peers that still use it, not for new protection.
//
// Encryption and decryption are the same operation. The keystream carries on across
// Apply calls, so applying to a buffer in pieces equals applying to it whole; a second
// object built from the same key reverses what the first produced.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm::platform {

class Rc4 {
 public:
  // The key may be 1..256 bytes; longer keys only use their first 256 bytes, as in the
  // original algorithm. An empty key is treated as a single zero byte rather than
  // dividing by zero.
  explicit Rc4(std::string_view key);

  // XORs the next n keystream bytes into data, in place.
  void Apply(unsigned char* data, size_t n);

  // Returns data XOR the next data.size() keystream bytes.
  std::string Apply(std::string_view data);

 private:
  std::array<uint8_t, 256> state_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace fm::platform
