/*
 * Stores and checks the administrator password as a 56-byte file holding a tag, an iteration
 * count, a salt and a PBKDF2 hash. SetSystemPassword builds that layout with a fresh random salt
 * and writes it durably. CheckSystemPassword reads it back, rejects any file whose size, tag or
 * count is out of range, re-derives the hash with the stored salt and count, and compares the two.
 */
#include "admin/system_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "core/event_log.h"
#include "platform/crypto.h"
#include "platform/file_util.h"

namespace fm {

namespace {

// The layout is 4 tag bytes, 4 count bytes, 16 salt bytes and 32 hash bytes. That puts the salt at
// 8 and the hash at 24, and 4+4+16+32 gives the 56 of kSystemPasswordFileSize.
constexpr char kMagic[4] = {'F', 'M', 'P', '1'};
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSaltOffset = 8;
constexpr std::size_t kHashOffset = kSaltOffset + kSaltBytes;
// Far above what we write; a larger iteration count in a damaged file must not stall a login.
constexpr unsigned kMaxIterations = 10000000;

// Fills `out` with kHashBytes of PBKDF2-HMAC-SHA256 and returns false only when OpenSSL reports
// failure.
bool Derive(std::string_view password, std::string_view salt, unsigned iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha256(), kHashBytes, out) == 1;
}

void Journal(CEventLog* log, std::uint32_t code, const std::string& text) {
  if (log != nullptr) log->SystemError(code, text);
}

}  // namespace

std::string SystemPasswordPath(const std::string& program_folder) { return program_folder + "/conf/system.dat"; }

bool SetSystemPassword(const std::string& program_folder, std::string_view password) {
  if (password.empty() || password.size() > kMaxSystemPassword) {
    errno = EINVAL;
    return false;
  }
  const std::string salt = platform::RandomBytes(kSaltBytes);
  unsigned char hash[kHashBytes];
  if (!Derive(password, salt, kSystemPasswordIterations, hash)) {
    errno = EIO;
    return false;
  }
  std::string file(kMagic, sizeof kMagic);
  // Writes the count low byte first. 100000 (0x000186A0) becomes A0 86 01 00.
  for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<char>(kSystemPasswordIterations >> shift));
  file += salt;
  file.append(reinterpret_cast<const char*>(hash), kHashBytes);
  if (!platform::MakeFolders(program_folder + "/conf")) return false;
  return platform::WriteFileDurable(SystemPasswordPath(program_folder), file, platform::kPrivateFileMode);
}

SystemPasswordCheck CheckSystemPassword(const std::string& program_folder, std::string_view password,
                                        CEventLog* log) {
  std::string file;
  // Reading up to one byte more than the expected size lets an oversized file show up as a wrong
  // size instead of looking complete.
  const platform::ReadStatus status =
      platform::ReadWholeFile(SystemPasswordPath(program_folder), file, kSystemPasswordFileSize + 1);
  if (status == platform::ReadStatus::kMissing || status == platform::ReadStatus::kError) {
    const int error = errno;
    Journal(log, static_cast<std::uint32_t>(error), "can't open system.dat! " + std::to_string(error));
    return SystemPasswordCheck::kUnavailable;
  }
  // Any status other than kOk, or any length other than 56, counts as damaged.
  if (status != platform::ReadStatus::kOk || file.size() != kSystemPasswordFileSize) {
    Journal(log, 0, "invalid system.dat size.");
    return SystemPasswordCheck::kUnavailable;
  }
  unsigned iterations = 0;
  // Rebuilds the little-endian count from bytes 4 to 7, highest byte first. A0 86 01 00 gives
  // 100000 again.
  for (int i = 3; i >= 0; --i) iterations = (iterations << 8) | static_cast<unsigned char>(file[4 + i]);
  // A zero count, or one above kMaxIterations, is rejected before any hashing, so a damaged file
  // cannot force a long derivation.
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0 || iterations == 0 || iterations > kMaxIterations) {
    Journal(log, 0, "invalid system password!");
    return SystemPasswordCheck::kUnavailable;
  }
  unsigned char hash[kHashBytes];
  if (!Derive(password, std::string_view(file).substr(kSaltOffset, kSaltBytes), iterations, hash)) {
    Journal(log, 0, "hash failed! 0");
    return SystemPasswordCheck::kUnavailable;
  }
  // CRYPTO_memcmp takes the same time wherever the first differing byte lies.
  return CRYPTO_memcmp(hash, file.data() + kHashOffset, kHashBytes) == 0 ? SystemPasswordCheck::kMatch
                                                                          : SystemPasswordCheck::kMismatch;
}

}  // namespace fm
