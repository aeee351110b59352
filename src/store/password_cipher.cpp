#include "store/password_cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "core/debug_track.h"
#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "platform/rc4.h"

namespace fm {

namespace {

constexpr std::size_t kPasswordBytes = 32;
// Far above the 38 characters we write; guards against a stray large file in conf/.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Reads the key file. kOk with an empty key means the file exists but holds nothing usable.
platform::ReadStatus ReadKeyFile(const std::string& path, std::string& key) {
  std::string content;
  const platform::ReadStatus status = platform::ReadWholeFile(path, content, kMaxKeyFileBytes);
  key = status == platform::ReadStatus::kOk ? Trim(content) : std::string();
  return status;
}

// Writes the new key under a private temporary name and links it into place: link()
// refuses an existing name, so when two processes race, the loser sees EEXIST and adopts
// the winner's key instead of replacing it, and a reader never finds a half-written file.
bool PublishKeyFile(const std::string& folder, const std::string& path, const std::string& key) {
  const std::string temp = folder + "/.password.key-" + platform::HexLower(platform::RandomBytes(8));
  platform::UniqueFd fd = platform::CreateNewFile(temp, platform::kPrivateFileMode);
  if (!fd) return false;
  const bool written = ::fchmod(fd.get(), platform::kPrivateFileMode) == 0 && platform::WriteAll(fd.get(), key) &&
                       ::fsync(fd.get()) == 0;
  fd.reset();
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    errno = link_errno;
    return false;
  }
  platform::SyncFolder(folder);
  return true;
}

}  // namespace

std::string LoadOrCreatePasswordKey(const std::string& program_folder) {
  const std::string folder = program_folder + "/conf";
  const std::string path = folder + "/password.key";
  try {
    std::string key;
    platform::ReadStatus status = ReadKeyFile(path, key);
    if (status == platform::ReadStatus::kOk) return key;
    if (status != platform::ReadStatus::kMissing) return "";
    if (!platform::MakeFolders(folder)) return "";
    const std::string fresh = NewGuidText();
    if (PublishKeyFile(folder, path, fresh)) return fresh;
    if (errno != EEXIST) return "";
    status = ReadKeyFile(path, key);
    return status == platform::ReadStatus::kOk ? key : "";
  } catch (const std::runtime_error&) {
    return "";  // no random source: better no key than a guessable one
  }
}

std::string NewSalt() { return platform::HexLower(platform::RandomBytes(16)); }

PasswordCipher::PasswordCipher(std::string key_text) : key_text_(std::move(key_text)) {}

// The hash chain is the stored format: MD5 over the lower-case hex SHA-1 of salt followed
// by the key text. The old CryptoAPI made a 40-bit RC4 key from such a hash by taking its
// first 5 bytes and, with the base provider, appending 11 zero "salt" bytes, giving a
// 16-byte RC4 key. That expansion is kept here alone, so it can be changed in one place
// should stores from another provider need reading.
std::string PasswordCipher::KeyFor(std::string_view salt) const {
  std::string seed(salt);
  seed += key_text_;
  const std::string digest = platform::Md5(platform::HexLower(platform::Sha1(seed)));
  std::string key = digest.substr(0, 5);
  key.append(11, '\0');
  return key;
}

std::array<uint8_t, 32> PasswordCipher::Encipher(std::string_view plain, std::string_view salt) const {
  std::array<uint8_t, kPasswordBytes> block{};
  std::copy_n(plain.begin(), std::min(plain.size(), kPasswordBytes), block.begin());
  platform::Rc4(KeyFor(salt)).Apply(block.data(), block.size());
  std::reverse(block.begin(), block.end());
  return block;
}

std::string PasswordCipher::Decipher(const std::array<uint8_t, 32>& stored, std::string_view salt) const {
  std::array<uint8_t, kPasswordBytes> block = stored;
  std::reverse(block.begin(), block.end());
  platform::Rc4(KeyFor(salt)).Apply(block.data(), block.size());
  const auto end = std::find(block.begin(), block.end(), uint8_t{0});
  return std::string(block.begin(), end);
}

}  // namespace fm
