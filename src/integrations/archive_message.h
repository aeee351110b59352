#pragma once
// What the message archive keeps of one message: its identity (the same for every copy of
// one message, whatever headers this server added on the way), the column values of its
// row, and the parties that own it.
//
// Thread-safety: pure functions; any thread may call them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

// Column widths of the archive tables.
inline constexpr std::size_t kArchiveSubjectWidth = 255;
inline constexpr std::size_t kArchiveAddressWidth = 128;
inline constexpr std::size_t kArchiveIpWidth = 45;
// Owners taken from one message: a hostile recipient list cannot make a row per byte.
inline constexpr std::size_t kMaxArchiveOwners = 1000;

// Lower-case hexadecimal SHA-1 of the header block with the server's own trace and
// envelope fields removed and a "*SPAM*" tag taken off the subject.
std::string ArchiveIdentity(std::string_view header);

// The header block normalised as the identity hashes it.
std::string NormaliseArchiveHeader(std::string_view header);

// The values of one message's row in the message table.
struct ArchiveRecord {
  std::string identity;
  std::string subject;  // decoded to UTF-8
  std::string sender;
  std::string source_ip;
  std::string auth_user;
  bool is_spam = false;
  bool is_delivery_report = false;
  bool has_attachment = false;
  std::string headers;
  std::string body_text;  // the text parts, then a line "ATTACHMENT: name" per attachment
};

// The row of `message` (a whole message file: header, empty line, body).
ArchiveRecord MakeArchiveRecord(std::string_view message);

// The parties of a message as (user, domain), lower case and without repeats: the
// addresses of "From", "X-Originating-Sender", "X-FMS-Auth-User" and every "X-Rcpt-To".
std::vector<std::pair<std::string, std::string>> ArchiveOwners(std::string_view header);

// `text` made valid UTF-8 (each invalid byte becomes U+FFFD, NUL bytes are dropped) and
// cut to at most `characters` characters: databases refuse anything else in a text column.
std::string ArchiveText(std::string_view text, std::size_t characters);

}  // namespace fm
