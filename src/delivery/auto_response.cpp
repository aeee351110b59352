/*
 * Decides whether a message may get an automatic reply, builds that reply as queue text, and keeps
 * the per-day list of senders already answered. MayAutoRespond rejects senders and messages that
 * must never be answered. RecordResponse rewrites the answered list and tells whether this sender
 * is new today. BuildAutoResponse turns the account's setting into subject and CRLF text through
 * SplitSetting and wraps it in envelope and reply headers.
 */
#include "delivery/auto_response.h"

#include "core/debug_track.h"
#include "core/pattern_match.h"
#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mail_dates.h"
#include "store/account_names.h"

namespace fm {
namespace {

// A list header present with any value counts, as does a Precedence of bulk, list or junk in any
// case.
bool IsListOrBulk(std::string_view header) {
  std::string value;
  for (const char* name : {"List-Id", "List-Unsubscribe", "List-Post", "X-Originating-List"})
    if (GetHeader(header, name, value)) return true;
  const std::string precedence = Trim(HeaderValue(header, "Precedence"));
  return EqualsIgnoreCase(precedence, "bulk") || EqualsIgnoreCase(precedence, "list") ||
         EqualsIgnoreCase(precedence, "junk");
}

// The reply's subject and text from the setting.
void SplitSetting(std::string_view setting, std::string_view original_subject, std::string& subject,
                  std::string& text) {
  if (StartsWithIgnoreCase(setting, "Subject:")) {
    const std::size_t eol = setting.find('\n');
    // 8 is the length of "Subject:". Without a newline the whole rest is the subject and the text
    // becomes empty.
    subject = Trim(setting.substr(8, eol == std::string_view::npos ? std::string_view::npos : eol - 8));
    setting = eol == std::string_view::npos ? std::string_view() : setting.substr(eol + 1);
    // The empty line after the Subject line belongs to neither.
    if (setting.starts_with("\r\n")) {
      setting.remove_prefix(2);
    } else if (setting.starts_with("\n")) {
      setting.remove_prefix(1);
    }
  } else {
    subject = "Auto: ";
    subject.append(original_subject);
  }
  text.clear();
  for (std::size_t at = 0; at < setting.size(); ++at) {
    // Turns bare LF into CRLF and leaves existing CRLF alone, so "a\nb\r\nc" becomes
    // "a\r\nb\r\nc".
    if (setting[at] == '\n' && (at == 0 || setting[at - 1] != '\r')) text.push_back('\r');
    text.push_back(setting[at]);
  }
  // The text always ends in CRLF, so an empty text becomes "\r\n".
  if (!text.ends_with("\r\n")) text.append("\r\n");
}

}  // namespace

bool MayAutoRespond(std::string_view header, std::string_view sender, std::string_view account,
                    std::string_view noresponse_patterns) {
  // Never answers the null sender, an address without "@", or the account itself (compared without
  // regard to case).
  if (sender.empty() || sender.find('@') == std::string_view::npos || EqualsIgnoreCase(sender, account)) return false;
  if (MatchAnyPattern(noresponse_patterns, sender)) return false;
  const std::string automatic = Trim(HeaderValue(header, "Auto-Submitted"));
  // An absent or empty Auto-Submitted passes; any value other than "no" in any case marks the
  // message as automatic.
  if (!automatic.empty() && !EqualsIgnoreCase(automatic, "no")) return false;
  return !IsListOrBulk(header);
}

std::string BuildAutoResponse(std::string_view setting, std::string_view header, std::string_view sender,
                              std::string_view account, std::int64_t now) {
  std::string subject, text;
  SplitSetting(setting, Trim(HeaderValue(header, "Subject")), subject, text);
  const std::string domain = DomainOfAddress(account);
  std::string guid = NewGuidText();
  // Drops the first and last character of the GUID text before it becomes the local part of the
  // Message-ID.
  guid = guid.substr(1, guid.size() - 2);

  std::string reply;
  reply.append("X-Sender: \r\nX-Rcpt-To: <").append(sender).append(">\r\n");
  reply.append("X-FMS-Auth-User: system@").append(domain).append("\r\n");
  reply.append("Date: ").append(FormatDate(now)).append("\r\n");
  reply.append("From: <").append(account).append(">\r\n");
  reply.append("To: <").append(sender).append(">\r\n");
  reply.append("Subject: ").append(subject).append("\r\n");
  reply.append("Message-ID: <").append(guid).append("@").append(domain).append(">\r\n");
  const std::string id = Trim(HeaderValue(header, "Message-ID"));
  if (!id.empty()) {
    reply.append("In-Reply-To: ").append(id).append("\r\n");
    reply.append("References: ").append(id).append("\r\n");
  }
  reply.append("Auto-Submitted: auto-replied\r\n");
  reply.append("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n");
  reply.append("Content-Transfer-Encoding: 8bit\r\n\r\n");
  reply.append(text);
  return reply;
}

// Lines are "sender\tday". For example, answered "a@x\t20\nb@y\t21\n" with sender "B@y" and day 21
// leaves "b@y\t21\n" and returns false; with sender "c@z" it appends "c@z\t21\n" and returns true.
bool RecordResponse(std::string& answered, std::string_view sender, std::int64_t day) {
  const std::string today = std::to_string(day);
  std::string kept;
  bool seen = false;
  std::string_view rest = answered;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = TrimView(rest.substr(0, eol), " \t\r\n");
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::size_t tab = line.find('\t');
    // Lines of other days, and lines without a tab, are dropped here.
    if (tab == std::string_view::npos || line.substr(tab + 1) != today) continue;
    if (EqualsIgnoreCase(line.substr(0, tab), sender)) seen = true;
    kept.append(line).append("\n");
  }
  if (!seen) kept.append(sender).append("\t").append(today).append("\n");
  answered = std::move(kept);
  return !seen;
}

}  // namespace fm
