/*
 * Builds one journal line at a time in a fixed buffer. Raw is the only writer and never passes the
 * buffer's end; Field and FieldOr cut and clean text before handing it on, and EndWithDate or End
 * makes room for the ending. Each Format function writes its journal's columns in the header's
 * order, separated by tabs, then closes the line with the date.
 */
#include "core/journal_line.h"

#include <charconv>
#include <cstring>

namespace fm {

namespace {

constexpr std::string_view kNull = "null";
constexpr std::string_view kNone = "none";
// Dates longer than this are cut before the room for them is reckoned.
constexpr std::size_t kDateMax = 48;

}  // namespace

void JournalLine::Raw(std::string_view text) {
  // Copies only what still fits in 512 characters and drops the rest; the buffer's extra byte
  // always holds the NUL. At length 510, Raw("abc") keeps "ab".
  std::size_t n = std::min(text.size(), kJournalLineMax - length_);
  std::memcpy(text_ + length_, text.data(), n);
  length_ += n;
  text_[length_] = '\0';
}

void JournalLine::Field(std::string_view value, std::size_t width) {
  // find gives npos when there is no NUL, so the cut is at width alone; a width beyond the value's
  // size keeps the value whole.
  value = value.substr(0, std::min(value.find('\0'), width));
  std::size_t start = length_;
  Raw(value);
  // Only the bytes just appended are cleaned, so the tab that separates the previous field
  // survives; a value cut short by the full buffer is cleaned as far as it got.
  for (std::size_t i = start; i < length_; ++i)
    if (text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n') text_[i] = ' ';
}

void JournalLine::FieldOr(std::string_view value, std::size_t width, std::string_view empty_text) {
  // The empty text goes through Field too, so it is cut to width like any other value.
  Field(value.empty() ? empty_text : value, width);
}

void JournalLine::Number(long long value) {
  // 24 characters hold any long long, sign included, so to_chars cannot run out of room.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  Raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void JournalLine::Hex32(uint32_t value) {
  char digits[10] = {'0', 'x', '0', '0', '0', '0', '0', '0', '0', '0'};
  char hex[8];
  auto result = std::to_chars(hex, hex + sizeof hex, value, 16);
  const auto n = static_cast<std::size_t>(result.ptr - hex);
  // to_chars writes no leading zeros, so its digits are copied right-aligned over the zeros: 31
  // becomes "1f" and then "0x0000001f", in lowercase.
  std::memcpy(digits + 10 - n, hex, n);
  Raw(std::string_view(digits, sizeof digits));
}

void JournalLine::EndWithDate(std::string_view date) {
  date = date.substr(0, kDateMax);
  // A line too long for the date loses the end of its last field, never its line break:
  // "temp.log" and the daily files are read back line by line.
  if (length_ + date.size() + 2 > kJournalLineMax) {
    // The new length leaves exactly enough room for a tab, the date and CR LF: with a 24-character
    // date, length 485 plus 1, 24 and 2 ends at 512.
    length_ = kJournalLineMax - date.size() - 3;
    Raw("\t");
  }
  Raw(date);
  End();
}

void JournalLine::End() {
  // Moves back so CR LF always fits, even when the line is already full.
  if (length_ + 2 > kJournalLineMax) length_ = kJournalLineMax - 2;
  Raw("\r\n");
}

void FormatMessageReceived(JournalLine& line, std::string_view client_ip, std::string_view from,
                           std::string_view to, std::string_view subject, std::string_view date) {
  line.Field(client_ip, 48), line.Tab();
  // An empty sender is written as "null"; an empty recipient or subject stays an empty column.
  line.FieldOr(from, 64, kNull), line.Tab();
  line.Field(to, 64), line.Tab();
  line.Field(subject, 100), line.Tab();
  line.EndWithDate(date);
}

void FormatMessageSent(JournalLine& line, std::string_view remote_server, std::string_view from,
                       std::string_view to, std::string_view client_ip, std::string_view date) {
  // Columns follow the header, not the argument order: the remote server comes last although it is
  // passed first.
  line.FieldOr(from, 128, kNull), line.Tab();
  line.Field(to, 128), line.Tab();
  line.Field(client_ip, 30), line.Tab();
  line.Field(remote_server, 48), line.Tab();
  line.EndWithDate(date);
}

void FormatMessageRedirected(JournalLine& line, std::string_view from, std::string_view to,
                             std::string_view client_ip, std::string_view redirection,
                             std::string_view date) {
  line.FieldOr(from, 128, kNull), line.Tab();
  line.Field(to, 64), line.Tab();
  line.Field(client_ip, 30), line.Tab();
  line.Field(redirection, 256), line.Tab();
  line.EndWithDate(date);
}

void FormatWebLogin(JournalLine& line, std::string_view type, std::string_view client_ip, std::string_view user,
                    std::string_view date) {
  line.Field(type, 10), line.Tab();
  line.Field(client_ip, 48), line.Tab();
  line.Field(user, 128), line.Tab();
  line.EndWithDate(date);
}

void FormatConnection(JournalLine& line, std::string_view client_ip, long long seconds_spent,
                      std::string_view date) {
  line.Field(client_ip, 48), line.Tab();
  line.Number(seconds_spent), line.Tab();
  line.EndWithDate(date);
}

void FormatAuthError(JournalLine& line, std::string_view auth_type, std::string_view client_ip,
                     std::string_view user, std::string_view description, std::string_view date) {
  line.Field(auth_type, 10), line.Tab();
  line.Field(client_ip, 48), line.Tab();
  line.Field(user, 96), line.Tab();
  line.Field(description, 64), line.Tab();
  line.EndWithDate(date);
}

void FormatDeliveryError(JournalLine& line, std::string_view from, std::string_view to, std::string_view client,
                         std::string_view description, std::string_view date) {
  line.FieldOr(from, 128, kNull), line.Tab();
  line.Field(to, 128), line.Tab();
  line.Field(client, 30), line.Tab();
  line.Field(description, 128), line.Tab();
  line.EndWithDate(date);
}

void FormatSystemError(JournalLine& line, uint32_t code, std::string_view description,
                       std::string_view date) {
  line.Hex32(code), line.Tab();
  line.Field(description, 390), line.Tab();
  line.EndWithDate(date);
}

void FormatLocalDelivery(JournalLine& line, std::string_view from, std::string_view to,
                         std::string_view client_ip, std::string_view date) {
  line.FieldOr(from, 128, kNull), line.Tab();
  line.Field(to, 128), line.Tab();
  line.Field(client_ip, 30), line.Tab();
  line.EndWithDate(date);
}

void FormatCommand(JournalLine& line, int sequence, std::string_view client_ip, std::string_view text,
                   bool from_client, std::string_view date) {
  line.Number(sequence), line.Tab();
  line.Field(client_ip, 48), line.Tab();
  // The prefix is written raw, so it does not count against the text's 256-character width.
  line.Raw(from_client ? "[C] " : "[S] ");
  line.Field(text, 256), line.Tab();
  line.EndWithDate(date);
}

void FormatBlocklist(JournalLine& line, std::string_view client_ip, std::string_view from,
                     std::string_view description, std::string_view date) {
  line.Field(client_ip, 64), line.Tab();
  line.FieldOr(from, 64, kNull), line.Tab();
  line.Field(description, 256), line.Tab();
  line.EndWithDate(date);
}

void FormatAntiSpam(JournalLine& line, std::string_view from, std::string_view to, std::string_view description,
                    std::string_view date) {
  line.FieldOr(from, 64, kNull), line.Tab();
  line.Field(to, 64), line.Tab();
  line.Field(description, 256), line.Tab();
  line.EndWithDate(date);
}

void FormatAddressBinding(JournalLine& line, std::string_view from, std::string_view auth_user,
                          std::string_view forwarder, std::string_view to, std::string_view client_ip,
                          std::string_view bind_ip, std::string_view date) {
  line.FieldOr(from, 64, kNull), line.Tab();
  line.FieldOr(auth_user, 64, kNull), line.Tab();
  // Unlike the other empty fields, a missing forwarder reads "none".
  line.FieldOr(forwarder, 64, kNone), line.Tab();
  line.Field(to, 64), line.Tab();
  line.Field(client_ip, 48), line.Tab();
  line.Field(bind_ip, 48), line.Tab();
  line.EndWithDate(date);
}

}  // namespace fm
