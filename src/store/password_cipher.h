#pragma once
// The stored form of account passwords. user.dat keeps each password reversibly
// enciphered (the server must read it back for challenge logins), with a key made from
// the account's salt and a secret key text of the installation. The scheme is RC4 with a
// 40-bit key, kept only so that stores written by the original server's scheme stay
// readable given its key text; it protects against casual reading of the files, not
// against anyone holding both the store and the key file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

// The key text is a secret of the installation: 38 characters, a GUID in the form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits, kept in
// <program folder>/conf/password.key (mode 0600). When the file is missing it is created
// with a fresh random value (atomically, so two processes starting together agree on one
// value). An existing file is used as it is, trimmed of surrounding blanks, whatever its
// form, so that a key text carried over from another installation keeps working. Returns
// "" when the key can neither be read nor created, or the file is empty; a file that
// exists is never overwritten, since replacing it would make every stored password
// unreadable.
std::string LoadOrCreatePasswordKey(const std::string& program_folder);

// A new per-account salt: 32 lower-case hex characters from the random source. Throws
// std::runtime_error when the random source fails (as platform::RandomBytes does).
std::string NewSalt();

class PasswordCipher {
 public:
  explicit PasswordCipher(std::string key_text);

  // The plain password (only its first 32 bytes; zero-padded to 32) RC4-enciphered with
  // the key of `salt`, the 32 cipher bytes returned in reverse order, which is the order
  // the record stores them in.
  std::array<uint8_t, 32> Encipher(std::string_view plain, std::string_view salt) const;

  // Reverses the stored bytes and deciphers them; the result ends at the first NUL.
  std::string Decipher(const std::array<uint8_t, 32>& stored, std::string_view salt) const;

  // The RC4 key for `salt`: see the definition for how it is derived. Exposed for tests.
  std::string KeyFor(std::string_view salt) const;

 private:
  std::string key_text_;
};

}  // namespace fm
