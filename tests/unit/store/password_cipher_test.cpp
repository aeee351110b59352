/*
 * Tests the password cipher and the per-program key file. Encipher turns a password and salt into
 * a 32-byte block that Decipher reverses. The block is checked against a recomputation from the
 * primitives: SHA-1 of salt plus key text as lowercase hex, then MD5 of that, then its first five
 * bytes padded with eleven zeros as the RC4 key, with the RC4 output stored in reverse byte order.
 * LoadOrCreatePasswordKey creates conf/password.key once, readable only by its owner, and returns
 * the same key on later calls.
 */
#include "store/password_cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/rc4.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

constexpr char kKey[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// Copies the 32 enciphered bytes into a string so they can be reversed and compared.
std::string Stored(const std::array<uint8_t, 32>& block) { return std::string(block.begin(), block.end()); }

// The expected cipher text, computed here step by step from the primitives rather than
// through the class.
std::string ExpectedRc4Output(std::string_view plain, std::string_view salt) {
  // The salt comes first, then the key text, so an empty salt hashes the key text alone.
  const std::string sha1_hex = platform::HexLower(platform::Sha1(std::string(salt) + kKey));
  EXPECT_EQ(sha1_hex.size(), 40u);
  const std::string md5 = platform::Md5(sha1_hex);
  // Only five hash bytes vary; the other eleven bytes of the 16-byte RC4 key are zero.
  std::string rc4_key = md5.substr(0, 5) + std::string(11, '\0');
  // The plain text is cut or zero-padded to exactly 32 bytes, so the padding is enciphered too:
  // "hunter2" becomes 7 bytes followed by 25 zeros.
  std::string block(plain.substr(0, 32));
  block.resize(32, '\0');
  return platform::Rc4(rc4_key).Apply(block);
}

TEST(PasswordCipherTest, RoundTrip) {
  const PasswordCipher cipher(kKey);
  // Covers the empty password, one of exactly 32 bytes and multi-byte UTF-8; each must come back
  // unchanged, so the zero padding has to be dropped on the way back.
  const std::vector<std::string> passwords = {"", "a", "secret", "Pa55 w0rd!", std::string(32, 'z'),
                                              "\xC3\xA9t\xC3\xA9"};
  for (const auto& password : passwords)
    EXPECT_EQ(cipher.Decipher(cipher.Encipher(password, "salt1"), "salt1"), password) << password;
}

TEST(PasswordCipherTest, LongerPasswordsKeepTheirFirst32Bytes) {
  const PasswordCipher cipher(kKey);
  // 40 bytes go in and only the first 32 survive the fixed-size block.
  const std::string long_password = std::string(32, 'k') + "overflow";
  EXPECT_EQ(cipher.Decipher(cipher.Encipher(long_password, "s"), "s"), std::string(32, 'k'));
}

TEST(PasswordCipherTest, StoredBytesAreReversedRc4Output) {
  const PasswordCipher cipher(kKey);
  const std::string salt = "0123456789abcdef0123456789abcdef";
  std::string stored = Stored(cipher.Encipher("hunter2", salt));
  std::reverse(stored.begin(), stored.end());
  EXPECT_EQ(stored, ExpectedRc4Output("hunter2", salt));
}

TEST(PasswordCipherTest, KnownAnswer) {
  const PasswordCipher cipher(kKey);
  // Salts of length zero, one and 32 all go through the same derivation; here the expected text is
  // reversed instead of the stored one.
  for (const std::string salt : {"", "a", "deadbeefdeadbeefdeadbeefdeadbeef"}) {
    std::string expected = ExpectedRc4Output("Secret99", salt);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Stored(cipher.Encipher("Secret99", salt)), expected) << salt;
  }
}

TEST(PasswordCipherTest, KeyIsFiveHashBytesThenElevenZeros) {
  const PasswordCipher cipher(kKey);
  const std::string key = cipher.KeyFor("salt");
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key.substr(0, 5), platform::Md5(platform::HexLower(platform::Sha1(std::string("salt") + kKey))).substr(0, 5));
  EXPECT_EQ(key.substr(5), std::string(11, '\0'));
}

TEST(PasswordCipherTest, SaltAndKeyTextChangeTheCipherText) {
  const PasswordCipher cipher(kKey);
  const PasswordCipher other("{00000000-0000-0000-0000-000000000000}");
  const auto a = cipher.Encipher("password1", "salt-a");
  const auto b = cipher.Encipher("password1", "salt-b");
  const auto c = other.Encipher("password1", "salt-a");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // A different salt gives a different RC4 key, so deciphering with it must not yield the
  // password.
  EXPECT_NE(cipher.Decipher(a, "salt-b"), "password1");
}

TEST(PasswordCipherTest, NewSaltIs32LowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string salt = NewSalt();
    ASSERT_EQ(salt.size(), 32u);
    for (char c : salt) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << salt;
    seen.insert(salt);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Accepts exactly 38 characters: braces at both ends, dashes at indexes 9, 14, 19 and 24, and
// uppercase hex digits everywhere else, so a lowercase key fails.
bool IsGuidForm(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(PasswordKeyTest, CreatedOnceWithPrivateModeAndReused) {
  test::TempFolder program;
  const std::string key = LoadOrCreatePasswordKey(program.path());
  EXPECT_TRUE(IsGuidForm(key)) << key;
  EXPECT_EQ(program.Read("conf/password.key"), key);
  struct stat st {};
  ASSERT_EQ(::stat((program / "conf/password.key").c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call reads the file back instead of making a new key.
  EXPECT_EQ(LoadOrCreatePasswordKey(program.path()), key);

  test::TempFolder another;
  EXPECT_NE(LoadOrCreatePasswordKey(another.path()), key);
}

TEST(PasswordKeyTest, ExistingKeyIsUsedAsWritten) {
  test::TempFolder program;
  program.Write("conf/password.key", "{11111111-2222-3333-4444-555555555555}\n");
  // The trailing newline in the file is not part of the key.
  EXPECT_EQ(LoadOrCreatePasswordKey(program.path()), "{11111111-2222-3333-4444-555555555555}");
}

TEST(PasswordKeyTest, EmptyKeyFileIsNotReplaced) {
  test::TempFolder program;
  program.Write("conf/password.key", "");
  // An empty key file gives an empty key and is left as it is.
  EXPECT_EQ(LoadOrCreatePasswordKey(program.path()), "");
  EXPECT_EQ(program.Read("conf/password.key"), "");
}

TEST(PasswordKeyTest, UnusableProgramFolderGivesNoKey) {
  test::TempFolder program;
  // A file named conf stands where the folder belongs, so no key file can be made and the key is
  // empty.
  program.Write("conf", "a file where the folder should be");
  EXPECT_EQ(LoadOrCreatePasswordKey(program.path()), "");
}

}  // namespace
}  // namespace fm
