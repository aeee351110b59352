#include "imap4/imap_envelope.h"

#include "core/text_util.h"
#include "imap4/imap_strings.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

constexpr std::string_view kWordEnd = " \t\r\n\"(<,:;";
constexpr std::string_view kDateTrim = " \t\r\n\"";

// Reads an address field value left to right: words, quoted strings, comments and angle
// addresses collect into the current mailbox, which a "," or ";" ends, and a ":" outside
// angle brackets opens a group named by the words before it.
class AddressListReader {
 public:
  std::optional<std::string> Read(std::string_view value) {
    for (std::size_t at = 0; at < value.size();) {
      const char c = value[at];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        word_break_ = true;
        ++at;
      } else if (c == '"') {
        at = QuotedString(value, at);
      } else if (c == '(') {
        at = Comment(value, at);
      } else if (c == '<') {
        std::size_t close = value.find('>', at + 1);
        if (close == std::string_view::npos) close = value.size();
        angle_.assign(value.substr(at + 1, close - at - 1));
        has_angle_ = true;
        at = close + 1;
      } else if (c == ',') {
        EndMailbox();
        ++at;
      } else if (c == ';') {
        EndMailbox();
        if (in_group_) EndGroup();
        ++at;
      } else if (c == ':' && !in_group_ && !has_angle_) {
        StartGroup();
        ++at;
      } else {
        // A word; a ":" that opens no group is an ordinary character of it.
        std::size_t end = value.find_first_of(kWordEnd, at + 1);
        if (end == std::string_view::npos) end = value.size();
        Word(value.substr(at, end - at), value.substr(at, end - at));
        at = end;
      }
    }
    EndMailbox();
    if (in_group_) EndGroup();
    if (mailboxes_ == 0) return std::nullopt;
    std::string list;
    list.reserve(out_.size() + 2);
    list += '(';
    list += out_;
    list += ')';
    return list;
  }

 private:
  // Reads the quoted string at `at` (backslash escapes taken literally); the offset after it.
  std::size_t QuotedString(std::string_view value, std::size_t at) {
    std::string text;
    std::size_t pos = at + 1;
    for (; pos < value.size() && value[pos] != '"'; ++pos) {
      if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
      text += value[pos];
    }
    std::size_t end = pos < value.size() ? pos + 1 : pos;
    Word(text, value.substr(at, end - at));
    return end;
  }

  // Reads the comment at `at`, nested parentheses included; the first comment of a mailbox
  // is kept as the name of "a@b (Name)".
  std::size_t Comment(std::string_view value, std::size_t at) {
    std::string text;
    int depth = 1;
    std::size_t pos = at + 1;
    for (; pos < value.size(); ++pos) {
      const char c = value[pos];
      if (c == '\\' && pos + 1 < value.size()) {
        text += value[++pos];
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      text += c;
    }
    if (!has_comment_) {
      comment_ = Trim(text);
      has_comment_ = true;
    }
    word_break_ = true;
    return pos < value.size() ? pos + 1 : pos;
  }

  // `text` joins the display name, `raw` (quotes kept) the address written without angle
  // brackets, which RFC 5322 allows to be spread over several words.
  void Word(std::string_view text, std::string_view raw) {
    if (word_break_ && !phrase_.empty()) phrase_ += ' ';
    phrase_.append(text);
    spec_.append(raw);
    word_break_ = false;
  }

  void EndMailbox() {
    std::string address;
    std::optional<std::string> name;
    if (has_angle_) {
      for (char c : angle_)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') address += c;
      // An obsolete source route ("@relay1,@relay2:user@host") is no part of the address.
      if (address.starts_with('@')) {
        std::size_t colon = address.find(':');
        address.erase(0, colon == std::string::npos ? address.size() : colon + 1);
      }
      if (!phrase_.empty()) name = phrase_;
    } else {
      // Words without an "@" are taken as a name-like mailbox and keep their blanks.
      address = spec_.find('@') != std::string::npos ? spec_ : phrase_;
    }
    if (!name && has_comment_ && !comment_.empty()) name = comment_;
    if (!address.empty()) Mailbox(name, address);
    phrase_.clear();
    spec_.clear();
    angle_.clear();
    comment_.clear();
    has_angle_ = has_comment_ = word_break_ = false;
  }

  void Mailbox(const std::optional<std::string>& name, std::string_view address) {
    std::size_t at = address.rfind('@');
    std::string_view mailbox = address.substr(0, at);
    std::string_view host = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    out_ += '(';
    out_ += name ? ImapString(DecodeWords(*name)) : "NIL";
    out_ += " NIL ";
    out_ += ImapString(mailbox);
    out_ += ' ';
    out_ += host.empty() ? "NIL" : ImapString(host);
    out_ += ')';
    ++mailboxes_;
  }

  // RFC 3501 marks a group by an address with NIL host and the group name as mailbox
  // before its members, and one with NIL mailbox after them.
  void StartGroup() {
    std::string group_name = phrase_.empty() ? spec_ : phrase_;
    phrase_.clear();
    spec_.clear();
    comment_.clear();
    has_comment_ = word_break_ = false;
    in_group_ = true;
    group_offset_ = out_.size();
    group_mailboxes_ = mailboxes_;
    out_ += "(NIL NIL ";
    out_ += ImapString(group_name);
    out_ += " NIL)";
  }

  void EndGroup() {
    in_group_ = false;
    if (mailboxes_ == group_mailboxes_) {
      out_.resize(group_offset_);  // nothing in it: leave the group out
      return;
    }
    out_ += "(NIL NIL NIL NIL)";
  }

  std::string out_;
  std::size_t mailboxes_ = 0;
  std::string phrase_, spec_, angle_, comment_;
  bool has_angle_ = false, has_comment_ = false, word_break_ = false;
  bool in_group_ = false;
  std::size_t group_offset_ = 0, group_mailboxes_ = 0;
};

std::optional<std::string> AddressField(std::string_view header, std::string_view name) {
  std::optional<std::string> value = UnfoldedHeader(header, name);
  return value ? ImapAddressList(*value) : std::nullopt;
}

std::optional<std::string> DateText(std::string_view value) {
  std::string date = Trim(UnfoldHeaderValue(value), kDateTrim);
  if (date.empty()) return std::nullopt;
  return date;
}

// The envelope date: the moment the first Received field (the newest hop, the one this
// server or its relay wrote) gives, which the sender cannot forge; the Date field when
// there is none.
std::optional<std::string> EnvelopeDate(std::string_view header) {
  std::string received;
  if (GetHeader(header, "Received", received)) {
    std::size_t semicolon = received.rfind(';');
    if (semicolon != std::string::npos) {
      std::optional<std::string> date = DateText(std::string_view(received).substr(semicolon + 1));
      if (date) return date;
    }
  }
  std::string date;
  if (GetHeader(header, "Date", date)) return DateText(date);
  return std::nullopt;
}

// Adds an envelope item after a blank (none in front of the first); NIL when absent.
void AppendItem(std::string& out, const std::optional<std::string>& item) {
  if (out.size() > 1) out += ' ';
  out += item ? *item : "NIL";
}

std::optional<std::string> StringItem(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ImapString(*text);
}

}  // namespace

std::optional<std::string> ImapAddressList(std::string_view value) { return AddressListReader().Read(value); }

std::string ImapEnvelope(std::string_view header) {
  std::optional<std::string> from = AddressField(header, "From");
  std::optional<std::string> sender = AddressField(header, "X-Originating-Sender");
  if (!sender) sender = AddressField(header, "Sender");
  if (!sender) sender = from;
  std::optional<std::string> reply_to = AddressField(header, "Reply-To");
  if (!reply_to) reply_to = from;

  std::string out("(");
  AppendItem(out, StringItem(EnvelopeDate(header)));
  AppendItem(out, StringItem(UnfoldedHeader(header, "Subject")));
  AppendItem(out, from);
  AppendItem(out, sender);
  AppendItem(out, reply_to);
  AppendItem(out, AddressField(header, "To"));
  AppendItem(out, AddressField(header, "Cc"));
  AppendItem(out, AddressField(header, "Bcc"));
  AppendItem(out, StringItem(UnfoldedHeader(header, "In-Reply-To")));
  AppendItem(out, StringItem(UnfoldedHeader(header, "Message-ID")));
  out += ')';
  return out;
}

}  // namespace fm
