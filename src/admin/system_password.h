#pragma once
// The password of the built-in administrator "system", kept in
// "<program folder>/conf/system.dat" (mode 0600). Only a salted slow hash is stored, so the
// file cannot be turned back into the password:
//
//   offset 0  4 bytes  "FMP1"
//   offset 4  4 bytes  PBKDF2 iteration count, 32-bit little-endian
//   offset 8  16 bytes salt (random)
//   offset 24 32 bytes PBKDF2-HMAC-SHA256 of the password with the salt
//
// Failures of reading are written to the system-error journal with the texts "can't open
// system.dat! %d" (errno), "invalid system.dat size.", "hash failed! %d" and "invalid system
// password!" (a file of the right size that is not in the form above).

#include <string>
#include <string_view>

namespace fm {

class CEventLog;

inline constexpr std::size_t kSystemPasswordFileSize = 56;
inline constexpr unsigned kSystemPasswordIterations = 100000;
// The administrator password obeys the same upper bound as account passwords: the login
// frame has 32 bytes for it.
inline constexpr std::size_t kMaxSystemPassword = 32;

std::string SystemPasswordPath(const std::string& program_folder);

// Replaces the stored password durably. False (errno set) when it cannot be written, or
// when `password` is empty or longer than kMaxSystemPassword.
bool SetSystemPassword(const std::string& program_folder, std::string_view password);

enum class SystemPasswordCheck { kMatch, kMismatch, kUnavailable };

// Compares `password` with the stored hash in constant time. kUnavailable (after its
// journal line, when `log` is given) when the file is missing or damaged: then no one can
// log in as "system" until the password is set again.
SystemPasswordCheck CheckSystemPassword(const std::string& program_folder, std::string_view password,
                                        CEventLog* log);

}  // namespace fm
