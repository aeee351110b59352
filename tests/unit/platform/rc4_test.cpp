/*
 * Checks the Rc4 class against fixed ciphertexts and keystream bytes. It also checks that the
 * keystream carries over between calls, so encrypting in pieces equals encrypting at once, and
 * that applying the same key twice gives the input back. Hex helpers turn expected bytes into
 * strings and results into lowercase hex for comparison.
 */
#include "platform/rc4.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"

namespace fm::platform {
namespace {

// Turns hex into raw bytes. A malformed hex string is reported as a test failure, but the function
// still returns whatever `out` holds.
std::string Bytes(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(FromHex(hex, out)) << hex;
  return out;
}

struct Rc4Vector {
  std::string key;
  std::string plaintext;
  std::string ciphertext_hex;
};

TEST(Rc4, EncryptsTheWellKnownVectors) {
  const Rc4Vector vectors[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& v : vectors) {
    Rc4 cipher(v.key);
    EXPECT_EQ(HexLower(cipher.Apply(v.plaintext)), v.ciphertext_hex) << "key " << v.key;
  }
}

TEST(Rc4, KeystreamMatchesRfc6229ForA40BitKey) {
  Rc4 cipher(Bytes("0102030405"));
  // Encrypting zeros exposes the keystream itself; the second call checks that it carries
  // on from where the first stopped (RFC 6229 offsets 0 and 16).
  EXPECT_EQ(HexLower(cipher.Apply(std::string(16, '\0'))), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(HexLower(cipher.Apply(std::string(16, '\0'))), "6982944f18fc82d589c403a47a0d0919");
}

TEST(Rc4, PiecewiseEqualsWhole) {
  const std::string message = "A message long enough to be cut into several uneven pieces.";
  const std::string whole = Rc4("Secret").Apply(message);

  Rc4 cipher("Secret");
  std::string pieces;
  // Chunk sizes grow 1, 2, 3 and so on, so pieces start at offsets 0, 1, 3, 6, 10, and substr
  // clips the last chunk to what remains.
  for (size_t at = 0, step = 1; at < message.size(); at += step, ++step) {
    std::string chunk = message.substr(at, step);
    // The pointer overload rewrites each chunk in place, so appending the chunk afterwards
    // collects ciphertext from one running keystream.
    cipher.Apply(reinterpret_cast<unsigned char*>(chunk.data()), chunk.size());
    pieces += chunk;
  }
  EXPECT_EQ(pieces, whole);
}

TEST(Rc4, ApplyingWithTheSameKeyTwiceGivesBackThePlaintext) {
  // The literal holds an embedded NUL. sizeof minus one keeps every byte after the NUL and drops
  // only the terminator, whereas building from the pointer alone would stop at the NUL.
  static constexpr char kMixed[] = "binary \0\xff\x80 and text";
  const std::string plaintext(kMixed, sizeof kMixed - 1);
  const std::string ciphertext = Rc4("a key").Apply(plaintext);
  EXPECT_NE(ciphertext, plaintext);
  EXPECT_EQ(Rc4("a key").Apply(ciphertext), plaintext);
}

}  // namespace
}  // namespace fm::platform
