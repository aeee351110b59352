#pragma once
// Formatting of journal lines into a fixed buffer, one function per journal. Every field
// is cut at its width (and at a NUL byte, which would end it in any C reader of the
// files), tabs, CR and LF inside it become spaces so a field can never split a line or
// shift a column, and the line always ends in CR LF within 512 characters. Nothing here
// allocates: journals are written on every session's hot path.

#include <cstddef>
#include <cstdint>
#include <string_view>


namespace fm {

inline constexpr std::size_t kJournalLineMax = 512;

class JournalLine {
 public:
  std::string_view view() const { return {text_, length_}; }

  // Appends `value` cut to `width` characters (and at a NUL), blanks for tabs and breaks.
  void Field(std::string_view value, std::size_t width);
  // As Field, but an empty value is written as `empty_text` ("null", "none").
  void FieldOr(std::string_view value, std::size_t width, std::string_view empty_text);
  void Number(long long value);
  void Hex32(uint32_t value);  // "0x%08x"
  void Raw(std::string_view text);
  void Tab() { Raw("\t"); }
  // The date field ("Mon, 7 Dec 2026 01:37:22", see JournalDate), then CR LF. Cuts what
  // came before so that the ending always fits.
  void EndWithDate(std::string_view date);
  void End();

 private:
  char text_[kJournalLineMax + 1] = {};
  std::size_t length_ = 0;
};

// One formatter per journal, arguments in the order the writers take them, then the date.
void FormatMessageReceived(JournalLine& line, std::string_view client_ip, std::string_view from,
                           std::string_view to, std::string_view subject, std::string_view date);
void FormatMessageSent(JournalLine& line, std::string_view remote_server, std::string_view from,
                       std::string_view to, std::string_view client_ip, std::string_view date);
void FormatMessageRedirected(JournalLine& line, std::string_view from, std::string_view to,
                             std::string_view client_ip, std::string_view redirection,
                             std::string_view date);
void FormatWebLogin(JournalLine& line, std::string_view type, std::string_view client_ip, std::string_view user,
                    std::string_view date);
// SMTP (4) and POP3 (5) connections: whole seconds spent, dated at the start.
void FormatConnection(JournalLine& line, std::string_view client_ip, long long seconds_spent,
                      std::string_view date);
void FormatAuthError(JournalLine& line, std::string_view auth_type, std::string_view client_ip,
                     std::string_view user, std::string_view description, std::string_view date);
// Local (7) and remote (8) delivery errors.
void FormatDeliveryError(JournalLine& line, std::string_view from, std::string_view to, std::string_view client,
                         std::string_view description, std::string_view date);
void FormatSystemError(JournalLine& line, uint32_t code, std::string_view description,
                       std::string_view date);
void FormatLocalDelivery(JournalLine& line, std::string_view from, std::string_view to,
                         std::string_view client_ip, std::string_view date);
// SMTP (11), POP3 (14) and IMAP4 (15) commands; `from_client` picks "[C] " or "[S] ".
void FormatCommand(JournalLine& line, int sequence, std::string_view client_ip, std::string_view text,
                   bool from_client, std::string_view date);
void FormatBlocklist(JournalLine& line, std::string_view client_ip, std::string_view from,
                     std::string_view description, std::string_view date);
void FormatAntiSpam(JournalLine& line, std::string_view from, std::string_view to, std::string_view description,
                    std::string_view date);
void FormatAddressBinding(JournalLine& line, std::string_view from, std::string_view auth_user,
                          std::string_view forwarder, std::string_view to, std::string_view client_ip,
                          std::string_view bind_ip, std::string_view date);

}  // namespace fm
