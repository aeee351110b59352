/*
 * Builds what the archive keeps of one message: its identity, its row values and its owners. The
 * identity is the SHA-1 of the header block after the fields in kServerFields are removed and a
 * leading spam tag is cut from the subject, so copies that differ only there hash alike. Every
 * text value passes through ArchiveText, which repairs UTF-8 and cuts to the column width in
 * characters. Owners are split out of address headers, lower-cased, kept once per (user, domain)
 * pair and capped at kMaxArchiveOwners.
 */
#include "integrations/archive_message.h"

#include <algorithm>
#include <array>
#include <set>

#include "antispam/content_check.h"
#include "antispam/message_attachments.h"
#include "core/text_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"
#include "platform/crypto.h"
#include "platform/hex.h"

namespace fm {

namespace {

// Fields this server adds or rewrites on the way: two copies of one message that differ
// only in these are one message.
constexpr std::array<std::string_view, 18> kServerFields = {
    "X-Mime-Parser",      "X-FMS-Auth-User", "X-FMS-Delivery-Host", "X-Approve-Status", "X-Originating-Path",
    "X-Sender",           "X-Originating-To", "X-Rcpt-To",          "X-FMS-ENVID",      "X-FMS-NOTIFY",
    "Reply-To",           "Received",         "X-Originating-List", "X-FMS-BINDIP",     "X-FMS-SPAM-MARK",
    "X-ORCPT",            "X-FMS-AntiSpam",   "X-FMS-TRACKID"};

constexpr std::string_view kSpamTag = "*SPAM*";
// Blank, semicolon, comma, line ends and tab split a header value into words; words without "@",
// such as display names, are skipped later.
constexpr std::string_view kAddressSeparators = " ;,\r\n\t";

// A "Subject:" line loses a leading spam tag and the blanks around it; its value is then
// written after one blank, so that "Subject:Hi" and "Subject: *SPAM* Hi" stay one message.
void UntagSubject(std::string& header) {
  std::size_t line = 0;
  while (line < header.size()) {
    std::size_t end = header.find('\n', line);
    end = end == std::string::npos ? header.size() : end + 1;
    // Lines are matched one at a time, so a folded continuation of another field never counts as
    // the subject.
    if (StartsWithIgnoreCase(std::string_view(header).substr(line, end - line), "subject:")) {
      const std::size_t value = line + 8;
      // Both searches clamp a not-found result to the line end. Example: "Subject:  *SPAM* Hi\r\n"
      // moves text to "*", then past the tag to "H", and the line becomes "Subject: Hi\r\n".
      std::size_t text = std::min(header.find_first_not_of(" \t", value), end);
      if (std::string_view(header).substr(text, end - text).starts_with(kSpamTag))
        text = std::min(header.find_first_not_of(" \t", text + kSpamTag.size()), end);
      // Only the first subject line is rewritten; everything after it is kept as it was.
      header = header.substr(0, value) + ' ' + header.substr(text);
      return;
    }
    line = end;
  }
}

// The address of an "X-FMS-Auth-User" value: the part before any ";".
std::string AuthAddress(std::string_view value) { return Trim(value.substr(0, value.find(';'))); }

// Returns 0 for continuation bytes, for 0xC0 and 0xC1 (always overlong) and for 0xF5 and above, so
// ValidSequence rejects them.
std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool ValidSequence(std::string_view text, std::size_t at, std::size_t length) {
  // A sequence cut off by the end of the text is invalid; only its lead byte is replaced and the
  // bytes after it are examined one at a time.
  if (length == 0 || at + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
  const auto lead = static_cast<unsigned char>(text[at]);
  const auto second = length > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
  if (lead == 0xE0 && second < 0xA0) return false;   // overlong
  if (lead == 0xED && second >= 0xA0) return false;  // surrogates
  if (lead == 0xF0 && second < 0x90) return false;   // overlong
  if (lead == 0xF4 && second >= 0x90) return false;  // past U+10FFFF
  return true;
}

}  // namespace

std::string ArchiveText(std::string_view text, std::size_t characters) {
  std::string out;
  out.reserve(std::min(text.size(), characters * 4));
  std::size_t count = 0;
  // The count is of characters written, replacements included. Example: "a\xC3" with room for 5
  // gives "a" and then one U+FFFD, because 0xC3 needs a second byte that is not there.
  for (std::size_t at = 0; at < text.size() && count < characters;) {
    const std::size_t length = Utf8Length(static_cast<unsigned char>(text[at]));
    // A NUL is skipped before the count goes up, so it uses none of the width.
    if (text[at] == '\0') {
      ++at;
      continue;
    }
    if (ValidSequence(text, at, length)) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++at;
    }
    ++count;
  }
  return out;
}

std::string NormaliseArchiveHeader(std::string_view header) {
  std::string normal(header);
  // Fields are removed before the subject is untagged, so the subject is handled the same whatever
  // server fields came before it.
  RemoveHeaderIf(normal, [](std::string_view name) {
    return std::any_of(kServerFields.begin(), kServerFields.end(),
                       [name](std::string_view field) { return EqualsIgnoreCase(field, name); });
  });
  UntagSubject(normal);
  return normal;
}

std::string ArchiveIdentity(std::string_view header) {
  return platform::HexLower(platform::Sha1(NormaliseArchiveHeader(header)));
}

ArchiveRecord MakeArchiveRecord(std::string_view message) {
  const std::string_view header = message.substr(0, HeaderBlockSize(message));
  ArchiveRecord record;
  record.identity = ArchiveIdentity(header);
  const std::string subject = HeaderValue(header, "Subject");
  // Encoded words are decoded before the cut, so the width counts decoded characters.
  record.subject = ArchiveText(DecodeWords(subject), kArchiveSubjectWidth);
  record.sender = ArchiveText(Trim(HeaderValue(header, "X-Originating-Sender"), " \t\r\n<>"), kArchiveAddressWidth);
  record.source_ip = ArchiveText(HeaderValue(header, "X-Originating-IP"), kArchiveIpWidth);
  record.auth_user = ArchiveText(AuthAddress(HeaderValue(header, "X-FMS-Auth-User")), kArchiveAddressWidth);
  std::string mark;
  // The mark field counts by being present, whatever its value; the subject tag is tested on the
  // raw, undecoded value.
  record.is_spam = GetHeader(header, "X-FMS-SPAM-MARK", mark) || TrimView(subject).starts_with(kSpamTag);
  record.is_delivery_report = StartsWithIgnoreCase(HeaderValue(header, "Content-Type"), "multipart/report");
  // A width equal to the byte length never shortens the text, so headers and body are only
  // repaired.
  record.headers = ArchiveText(header, header.size());
  std::string body = MessageBodyText(message);
  for (const MessageAttachment& attachment : ListAttachments(message)) {
    record.has_attachment = true;
    // A line break is added only when needed, so the first "ATTACHMENT:" line always starts a line
    // of its own.
    if (!body.empty() && !body.ends_with('\n')) body += "\r\n";
    body += "ATTACHMENT: " + attachment.name + "\r\n";
  }
  record.body_text = ArchiveText(body, body.size());
  return record;
}

std::vector<std::pair<std::string, std::string>> ArchiveOwners(std::string_view header) {
  std::vector<std::string> lists = {HeaderValue(header, "From"), HeaderValue(header, "X-Originating-Sender"),
                                    AuthAddress(HeaderValue(header, "X-FMS-Auth-User"))};
  AnyHeader(header, "X-Rcpt-To", [&lists](std::string_view value) {
    lists.emplace_back(value);
    return false;
  });
  std::vector<std::pair<std::string, std::string>> owners;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& list : lists) {
    std::size_t start = 0;
    // The cap is checked before each word and applies to all lists together.
    while (start < list.size() && owners.size() < kMaxArchiveOwners) {
      std::size_t end = list.find_first_of(kAddressSeparators, start);
      if (end == std::string::npos) end = list.size();
      const std::string address = ToLowerAscii(TrimView(std::string_view(list).substr(start, end - start), "<>\"'()"));
      start = end + 1;
      // The last "@" splits, so in "a@b@c" the user is "a@b" and the domain is "c".
      const std::size_t at = address.rfind('@');
      if (at == std::string::npos || at == 0 || at + 1 == address.size()) continue;
      std::pair<std::string, std::string> owner{ArchiveText(address.substr(0, at), kArchiveAddressWidth),
                                                ArchiveText(address.substr(at + 1), kArchiveAddressWidth)};
      // ArchiveText drops NUL bytes, which can leave a part empty.
      if (owner.first.empty() || owner.second.empty()) continue;
      // The set only filters repeats; the vector keeps first-seen order, and a repeat takes no
      // place under the cap.
      if (seen.insert(owner).second) owners.push_back(std::move(owner));
    }
  }
  return owners;
}

}  // namespace fm
