/*
 * Checks the digest, HMAC and random-byte helpers, comparing HexLower of their raw output with
 * lowercase hex. OneShot maps each Digest algorithm to its one-call function, so the same vector
 * table drives the one-shot check and serves as the reference for the incremental Digest class.
 * The Digest tests cover updates split at many points, the fresh start after Final, and state that
 * survives a move. RandomBytes is checked for exact length and for eight draws that all differ.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/hex.h"

namespace fm::platform {
namespace {

// One row of the table: the algorithm, the input, and the expected digest in lowercase hex.
struct DigestVector {
  Digest::Algorithm algorithm;
  std::string input;
  std::string hex;
};

std::string OneShot(Digest::Algorithm algorithm, std::string_view data) {
  switch (algorithm) {
    case Digest::kMd5:
      return Md5(data);
    case Digest::kSha1:
      return Sha1(data);
    case Digest::kSha256:
      return Sha256(data);
  }
  // Reached only for a value outside the three cases; the empty result then fails any comparison.
  return {};
}


const DigestVector kDigestVectors[] = {
    // RFC 1321 appendix A.5.
    {Digest::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {Digest::kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {Digest::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {Digest::kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {Digest::kMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {Digest::kMd5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {Digest::kMd5,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180 examples.
    {Digest::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {Digest::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Digest::kSha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {Digest::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Digest::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Digest::kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Crypto, OneShotDigestsMatchPublishedVectors) {
  for (const auto& v : kDigestVectors) {
    EXPECT_EQ(HexLower(OneShot(v.algorithm, v.input)), v.hex) << "input: \"" << v.input << '"';
  }
}

TEST(Crypto, IncrementalDigestEqualsOneShotForEverySplit) {
  const std::string input = "The quick brown fox jumps over the lazy dog, twice over: " +
                            std::string(150, 'x');  // longer than one 64-byte block
  for (auto algorithm : {Digest::kMd5, Digest::kSha1, Digest::kSha256}) {
    const std::string expected = OneShot(algorithm, input);
    Digest digest(algorithm);
    EXPECT_EQ(digest.Size(), expected.size());
    // Cut 0 feeds an empty first part; the input is 207 bytes, so the last cut is 203 and leaves 4
    // bytes for the second update.
    for (size_t cut = 0; cut <= input.size(); cut += 7) {
      std::string_view whole(input);
      digest.Update(whole.substr(0, cut));
      digest.Update(whole.substr(cut));
      // The same object is reused for every cut, so this only passes if Final also resets the
      // digest; ASSERT stops at the first bad cut.
      ASSERT_EQ(digest.Final(), expected) << "algorithm " << algorithm << " cut at " << cut;
    }
  }
}

TEST(Crypto, DigestStartsOverAfterFinal) {
  Digest digest(Digest::kSha256);
  digest.Update("something else entirely");
  digest.Final();
  // Only "abc" counts, because Final dropped the earlier data.
  digest.Update("abc");
  EXPECT_EQ(HexLower(digest.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A Final with no update since the last one gives the digest of the empty input, the same value
  // as in the table.
  EXPECT_EQ(HexLower(digest.Final()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, MovedDigestKeepsItsState) {
  Digest first(Digest::kMd5);
  first.Update("ab");
  // first is not used after the move; second carries on from "ab", so the result is the digest of
  // "abc".
  Digest second(std::move(first));
  second.Update("c");
  EXPECT_EQ(HexLower(second.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

struct HmacVector {
  std::string key;
  std::string data;
  std::string hex;
};

TEST(Crypto, HmacMd5MatchesPublishedVectors) {
  std::string key4;
  // A 25-byte key holding the bytes 1 through 25 in order.
  for (int k = 1; k <= 25; ++k) key4.push_back(static_cast<char>(k));
  const HmacVector vectors[] = {
      // RFC 2202 section 2, cases 1-4 and 6.
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      // The CRAM-MD5 exchange from RFC 2195.
      {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
       "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(HexLower(HmacMd5(v.key, v.data)), v.hex) << "data: " << HexLower(v.data);
  }
}

TEST(Crypto, HmacMd5AcceptsAnEmptyKey) {
  // Value from Python's hmac.new(b"", b"", "md5").
  EXPECT_EQ(HexLower(HmacMd5("", "")), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  std::set<std::string> seen;
  for (int k = 0; k < 8; ++k) {
    std::string bytes = RandomBytes(16);
    ASSERT_EQ(bytes.size(), 16u);
    seen.insert(bytes);
  }
  // All eight 16-byte draws are distinct, so the set holds eight entries.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace fm::platform
