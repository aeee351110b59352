/*
 * Converts between the fixed-layout little-endian byte records and the DomainRecord and UserRecord
 * structs, using small helpers that read and write 32-bit integers and bounded text at fixed
 * offsets. Each decoder fills a fresh record and assigns it to out only at the end, so a short
 * input leaves out unchanged. Each encoder starts from an all-zero buffer, so padding gaps and the
 * tails of text fields stay zero.
 */
#include "store/records.h"

#include <algorithm>
#include <cstring>

namespace fm {

namespace {

// Domain record offsets.
constexpr std::size_t kDomainName = 0;
// The name takes bytes 0..64 and bytes 65..67 are unused padding; likewise option ends at 152 and
// flags starts at 156, ending exactly at byte 160.
constexpr std::size_t kDomainEnabled = 68;
constexpr std::size_t kDomainMaxUsers = 72;
constexpr std::size_t kDomainMaxMessage = 76;
constexpr std::size_t kDomainMaxMailbox = 80;
constexpr std::size_t kDomainIsAlias = 84;
constexpr std::size_t kDomainOption = 88;
constexpr std::size_t kDomainFlags = 156;

// User record offsets.
constexpr std::size_t kUserName = 0;
constexpr std::size_t kUserFirstName = 33;
// The password takes bytes 66..97; byte 98 is never written, so it stays zero and the last name
// starts at 99.
constexpr std::size_t kUserPassword = 66;
constexpr std::size_t kUserLastName = 99;
constexpr std::size_t kUserSalt = 132;
constexpr std::size_t kUserEnabled = 168;
constexpr std::size_t kUserIsAlias = 172;
constexpr std::size_t kUserMaxMessage = 176;
constexpr std::size_t kUserMaxMailbox = 180;
constexpr std::size_t kUserFlags = 184;

// Assembles four bytes least significant first, whatever the host byte order: bytes 01 02 00 00
// give 0x0201, which is 513. Callers must have checked that offset + 4 fits, as both decoders do
// first.
uint32_t GetU32(std::string_view bytes, std::size_t offset) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

int32_t GetI32(std::string_view bytes, std::size_t offset) { return static_cast<int32_t>(GetU32(bytes, offset)); }

// The field ends at its first NUL; a field with none loses its last byte, which the
// writer always keeps for the terminator, so reading and writing agree on the limit.
std::string GetText(std::string_view bytes, std::size_t offset, std::size_t width) {
  // Only width - 1 bytes are looked at: a 33-byte user name with no NUL comes back as its first 32
  // characters.
  std::string_view field = bytes.substr(offset, width - 1);
  return std::string(field.substr(0, field.find('\0')));
}

void PutU32(std::string& bytes, std::size_t offset, uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutI32(std::string& bytes, std::size_t offset, int32_t value) { PutU32(bytes, offset, static_cast<uint32_t>(value)); }

void PutText(std::string& bytes, std::size_t offset, std::size_t width, std::string_view text) {
  // At most width - 1 bytes are copied and the rest keeps its zeros, so a 40-character user name
  // stores its first 32 and byte 32 remains the terminator.
  const std::size_t n = std::min(text.size(), width - 1);
  std::memcpy(bytes.data() + offset, text.data(), n);
}

}  // namespace

bool DecodeDomainRecord(std::string_view bytes, DomainRecord& out) {
  if (bytes.size() < kDomainRecordSize) return false;
  DomainRecord record;
  record.domain = GetText(bytes, kDomainName, kDomainNameWidth);
  record.isenabled = GetI32(bytes, kDomainEnabled);
  record.maxusers = GetI32(bytes, kDomainMaxUsers);
  record.maxmessagesize = GetI32(bytes, kDomainMaxMessage);
  record.maxmbxsize = GetI32(bytes, kDomainMaxMailbox);
  record.isalias = GetI32(bytes, kDomainIsAlias);
  record.option = GetText(bytes, kDomainOption, kDomainOptionWidth);
  record.flags = GetU32(bytes, kDomainFlags);
  // An unmarked record holds bytes; integer division truncates toward zero, so 5,000,000 becomes
  // 4882.
  if ((record.flags & kDomainSizeUnitFlag) == 0) {
    record.maxmbxsize /= 1024;
    record.flags |= kDomainSizeUnitFlag;
  }
  out = std::move(record);
  return true;
}

bool DecodeUserRecord(std::string_view bytes, UserRecord& out) {
  if (bytes.size() < kUserRecordSize) return false;
  UserRecord record;
  record.user = GetText(bytes, kUserName, kUserNameWidth);
  record.firstname = GetText(bytes, kUserFirstName, kUserFirstNameWidth);
  // The cipher bytes are copied raw rather than as text, since they may contain NULs.
  for (std::size_t i = 0; i < record.password.size(); ++i)
    record.password[i] = static_cast<uint8_t>(bytes[kUserPassword + i]);
  record.lastname = GetText(bytes, kUserLastName, kUserLastNameWidth);
  record.salt = GetText(bytes, kUserSalt, kUserSaltWidth);
  record.isenabled = GetI32(bytes, kUserEnabled);
  record.isalias = GetI32(bytes, kUserIsAlias);
  record.maxmessagesize = GetI32(bytes, kUserMaxMessage);
  record.maxmbxsize = GetI32(bytes, kUserMaxMailbox);
  record.flags = GetU32(bytes, kUserFlags);
  if ((record.flags & kUserSizeUnitFlag) == 0) {
    // Unlike the domain division, the shift rounds toward minus infinity: -1500 becomes -2, where
    // dividing by 1024 would give -1.
    record.maxmbxsize >>= 10;  // arithmetic shift in C++20, as the old byte counts were signed
    record.flags |= kUserSizeUnitFlag;
  }
  out = std::move(record);
  return true;
}

std::string EncodeDomainRecord(const DomainRecord& record) {
  std::string bytes(kDomainRecordSize, '\0');
  PutText(bytes, kDomainName, kDomainNameWidth, record.domain);
  PutI32(bytes, kDomainEnabled, record.isenabled);
  // Negative limits are stored as 0 here; the user encoder does not clamp, so user values keep
  // their sign when read back.
  PutI32(bytes, kDomainMaxUsers, std::max(record.maxusers, 0));
  PutI32(bytes, kDomainMaxMessage, std::max(record.maxmessagesize, 0));
  PutI32(bytes, kDomainMaxMailbox, std::max(record.maxmbxsize, 0));
  PutI32(bytes, kDomainIsAlias, record.isalias);
  PutText(bytes, kDomainOption, kDomainOptionWidth, record.option);
  // The flag is forced on because maxmbxsize in memory is always kilobytes after decoding.
  PutU32(bytes, kDomainFlags, record.flags | kDomainSizeUnitFlag);
  return bytes;
}

std::string EncodeUserRecord(const UserRecord& record) {
  std::string bytes(kUserRecordSize, '\0');
  PutText(bytes, kUserName, kUserNameWidth, record.user);
  PutText(bytes, kUserFirstName, kUserFirstNameWidth, record.firstname);
  for (std::size_t i = 0; i < record.password.size(); ++i)
    bytes[kUserPassword + i] = static_cast<char>(record.password[i]);
  PutText(bytes, kUserLastName, kUserLastNameWidth, record.lastname);
  PutText(bytes, kUserSalt, kUserSaltWidth, record.salt);
  PutI32(bytes, kUserEnabled, record.isenabled);
  PutI32(bytes, kUserIsAlias, record.isalias);
  PutI32(bytes, kUserMaxMessage, record.maxmessagesize);
  PutI32(bytes, kUserMaxMailbox, record.maxmbxsize);
  PutU32(bytes, kUserFlags, record.flags | kUserSizeUnitFlag);
  return bytes;
}

}  // namespace fm
