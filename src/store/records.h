#pragma once
// The two fixed-size binary records of the mail store: domain.dat (160 bytes) and user.dat
// (188 bytes), little-endian, text fields NUL-terminated in fixed widths. Decoding and
// encoding are pure so that the domain and account classes only deal with files, and so
// the layouts can be fuzzed on their own.
//
// Old records kept the mailbox size limit in bytes; a flag bit marks records that keep it
// in kilobytes. Readers convert an unmarked record in memory and writers always set the
// mark, so the file is corrected at its next save.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::size_t kDomainRecordSize = 160;
inline constexpr std::size_t kUserRecordSize = 188;
inline constexpr uint32_t kDomainSizeUnitFlag = 0x40;
inline constexpr uint32_t kUserSizeUnitFlag = 0x2000;

// Text widths on disk, terminator included.
inline constexpr std::size_t kDomainNameWidth = 65;
inline constexpr std::size_t kDomainOptionWidth = 65;
inline constexpr std::size_t kUserNameWidth = 33;
inline constexpr std::size_t kUserFirstNameWidth = 33;
inline constexpr std::size_t kUserLastNameWidth = 33;
inline constexpr std::size_t kUserSaltWidth = 36;

struct DomainRecord {
  std::string domain;
  int32_t isenabled = 1;
  int32_t maxusers = 0;
  int32_t maxmessagesize = 0;
  int32_t maxmbxsize = 0;  // kilobytes
  int32_t isalias = 0;
  std::string option;      // alias target, forwarding address or catch-all address
  uint32_t flags = kDomainSizeUnitFlag;
  bool operator==(const DomainRecord&) const = default;
};

struct UserRecord {
  std::string user, firstname, lastname;
  std::array<uint8_t, 32> password{};  // cipher text as stored (see password_cipher.h)
  std::string salt;
  int32_t isenabled = 1;
  int32_t isalias = 0;
  int32_t maxmessagesize = 0;
  int32_t maxmbxsize = 0;  // kilobytes
  uint32_t flags = kUserSizeUnitFlag;
  bool operator==(const UserRecord&) const = default;
};

// Strict readers: false (with `out` untouched) when bytes.size() is below the record size;
// only the first 160/188 bytes are read and any further bytes are ignored. A text field
// ends at its first NUL within its width, or is cut at its width minus one when it has
// none. Numbers are taken as stored (negative values included); the only change is the
// size-unit migration: a domain record lacking 0x40 has maxmbxsize divided by 1024, a user
// record lacking 0x2000 has it shifted right by 10, and the flag is then set. Any input is
// safe to pass.
bool DecodeDomainRecord(std::string_view bytes, DomainRecord& out);
bool DecodeUserRecord(std::string_view bytes, UserRecord& out);

// Writers: exactly 160/188 bytes, zero padding, text cut to its width minus one. The domain
// writer clamps negative maxusers, maxmessagesize and maxmbxsize to 0; both force the
// size-unit flag on. The password field is the 32 stored bytes followed by a zero byte.
std::string EncodeDomainRecord(const DomainRecord& record);
std::string EncodeUserRecord(const UserRecord& record);

}  // namespace fm
