// Matching the SEARCH criteria tree against one message. The reading side lives in
// imap_search_parse.cpp; here everything is about doing as little as possible per message:
// cheap facts before the header, the header before the file, and each fetched once.

#include "imap4/imap_search.h"

#include <algorithm>
#include <ctime>

#include "core/text_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/mail_dates.h"

namespace fm {
namespace {

// Lower case of the code points of two-byte UTF-8 where that is a simple one-to-one
// mapping: Latin-1, Latin Extended-A, Greek and Cyrillic capitals. Each result is again a
// two-byte code point, so folding never changes the length of the text. Characters whose
// case rules depend on language (dotted and dotless i) or have no single counterpart
// (sharp s) are left alone.
char32_t FoldTwoByte(char32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return (c % 2 == (odd_capitals ? 1u : 0u)) ? c + 1 : c;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma: a capital Sigma stands for both
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// Folds the character at `at` of `text` into `out` (one or two bytes), returning how many
// bytes of `text` it took. Bytes that are not a well-formed two-byte sequence are folded
// as ASCII, so text in other charsets is still searched byte for byte.
std::size_t FoldAt(std::string_view text, std::size_t at, char out[2], std::size_t& out_size) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0xC2 && lead <= 0xDF && at + 1 < text.size()) {
    const auto trail = static_cast<unsigned char>(text[at + 1]);
    if ((trail & 0xC0) == 0x80) {
      const char32_t folded = FoldTwoByte(((lead & 0x1Fu) << 6) | (trail & 0x3Fu));
      out[0] = static_cast<char>(0xC0 | (folded >> 6));
      out[1] = static_cast<char>(0x80 | (folded & 0x3F));
      out_size = 2;
      return 2;
    }
  }
  out[0] = ToLowerAscii(text[at]);
  out_size = 1;
  return 1;
}

// A header field's value on one line: GetHeader keeps the line breaks of a folded value,
// and every one of them is followed by a blank, so dropping them unfolds it (RFC 5322).
std::string Unfold(std::string_view value) {
  std::string line;
  line.reserve(value.size());
  for (const char c : value)
    if (c != '\r' && c != '\n') line.push_back(c);
  return line;
}

// Where the body of `message` starts: after the first empty line, which ends the header
// (lines end in CR LF or a bare LF); the end of the text when there is none.
std::size_t BodyStart(std::string_view message) {
  for (std::size_t line = 0; line < message.size();) {
    if (message[line] == '\n') return line + 1;
    if (message[line] == '\r' && line + 1 < message.size() && message[line + 1] == '\n') return line + 2;
    const std::size_t end = message.find('\n', line);
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  return message.size();
}

std::string_view Fetch(const std::function<std::string_view()>& source) {
  return source ? source() : std::string_view();
}

}  // namespace

std::int64_t ImapSearch::DayNumber(int year, unsigned month, unsigned day) {
  // Howard Hinnant's days_from_civil: years counted from March, so the leap day comes last.
  const int shifted_year = month <= 2 ? year - 1 : year;
  const int era = (shifted_year >= 0 ? shifted_year : shifted_year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(shifted_year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

ImapSearch::Needle ImapSearch::Needle::Make(std::string_view text) {
  Needle needle;
  needle.folded.reserve(text.size());
  char bytes[2];
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    at += FoldAt(text, at, bytes, count);
    needle.folded.append(bytes, count);
  }
  const std::string& folded = needle.folded;
  needle.fallback.assign(folded.size(), 0);
  std::uint32_t matched = 0;
  for (std::size_t at = 1; at < folded.size(); ++at) {
    while (matched > 0 && folded[at] != folded[matched]) matched = needle.fallback[matched - 1];
    if (folded[at] == folded[matched]) ++matched;
    needle.fallback[at] = matched;
  }
  return needle;
}

bool ImapSearch::Needle::FoundIn(std::string_view haystack) const {
  if (folded.empty()) return true;
  std::size_t matched = 0;
  char bytes[2];
  std::size_t count = 0;
  for (std::size_t at = 0; at < haystack.size();) {
    at += FoldAt(haystack, at, bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
      while (matched > 0 && bytes[i] != folded[matched]) matched = fallback[matched - 1];
      if (bytes[i] == folded[matched] && ++matched == folded.size()) return true;
    }
  }
  return false;
}

// One message being matched: fetches the header and the file at most once each, and the
// days derived from them likewise, whichever criteria ask.
class ImapSearch::Evaluation {
 public:
  Evaluation(const ImapSearch& search, const SearchMessage& message, const SearchContext& context)
      : criteria_(search.criteria_), message_(message), context_(context) {}

  bool Meets(std::uint32_t index) {
    const Criterion& criterion = criteria_[index];
    switch (criterion.test) {
      case Test::kAll:
        return true;
      case Test::kFlagSet:
        return (static_cast<std::uint64_t>(message_.flags) & criterion.number) != 0;
      case Test::kFlagClear:
        return (static_cast<std::uint64_t>(message_.flags) & criterion.number) == 0;
      case Test::kInDrafts:
        return context_.drafts_folder;
      case Test::kNotInDrafts:
        return !context_.drafts_folder;
      case Test::kBefore:
        return Before(InternalDay(), criterion.day);
      case Test::kSince:
        return Since(InternalDay(), criterion.day);
      case Test::kOn:
        return On(ArrivalDay(), criterion.day);
      case Test::kSentBefore:
        return Before(SentDay(), criterion.day);
      case Test::kSentOn:
        return On(SentDay(), criterion.day);
      case Test::kSentSince:
        return Since(SentDay(), criterion.day);
      case Test::kLarger:
        return message_.size > criterion.number;
      case Test::kSmaller:
        return message_.size < criterion.number;
      case Test::kUid:
        return criterion.set->Contains(message_.uid, context_.largest_uid);
      case Test::kSequence:
        return criterion.set->Contains(message_.sequence, context_.largest_sequence);
      case Test::kField:
        if (message_.subject && EqualsIgnoreCase(criterion.field, "Subject"))
          return criterion.needle.FoundIn(*message_.subject);
        return AnyHeader(Header(), criterion.field, [&](std::string_view value) {
          // Most values are one line without encoded words: searched as they stand.
          // (Two plain finds: find_first_of would call memchr once per byte of the value.)
          if (value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos &&
              value.find("=?") == std::string_view::npos)
            return criterion.needle.FoundIn(value);
          return criterion.needle.FoundIn(DecodeWords(Unfold(value)));
        });
      case Test::kBody: {
        const std::string_view text = Message();
        return !text.empty() && criterion.needle.FoundIn(text.substr(BodyStart(text)));
      }
      case Test::kText: {
        // Header and body apart, so that no match spans the empty line between them.
        const std::string_view text = Message();
        const std::size_t body = BodyStart(text);
        return !text.empty() && (criterion.needle.FoundIn(text.substr(0, body)) ||
                                 criterion.needle.FoundIn(text.substr(body)));
      }
      case Test::kAnd:
        return Parts(index, false);
      case Test::kOr:
        return Parts(index, true);
      case Test::kNot:
        return !Meets(index + 1);
    }
    return false;
  }

 private:
  // AND (`any` false) or OR (`any` true) of the parts of `index`, in order of cost, stopping
  // at the first part that settles the outcome.
  bool Parts(std::uint32_t index, bool any) {
    const std::uint32_t end = criteria_[index].end;
    for (int cost = kCheap; cost <= criteria_[index].cost; ++cost) {
      for (std::uint32_t part = index + 1; part < end; part = criteria_[part].end) {
        if (criteria_[part].cost == cost && Meets(part) == any) return any;
      }
    }
    return !any;
  }

  static bool Before(std::optional<std::int64_t> day, std::int64_t limit) { return day && *day < limit; }
  static bool On(std::optional<std::int64_t> day, std::int64_t limit) { return day && *day == limit; }
  static bool Since(std::optional<std::int64_t> day, std::int64_t limit) { return day && *day >= limit; }

  // The day of a moment in the server's local time, as the internal date is shown to clients.
  static std::optional<std::int64_t> LocalDay(std::int64_t seconds) {
    const auto moment = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (static_cast<std::int64_t>(moment) != seconds || ::localtime_r(&moment, &parts) == nullptr)
      return std::nullopt;
    return DayNumber(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                     static_cast<unsigned>(parts.tm_mday));
  }

  static std::optional<std::int64_t> DayOfField(std::string_view value) {
    std::int64_t seconds = 0;
    if (!ParseDate(Unfold(value), seconds)) return std::nullopt;
    return LocalDay(seconds);
  }

  std::string_view Header() {
    if (!header_) header_ = Fetch(message_.header);
    return *header_;
  }

  std::string_view Message() {
    if (!message_text_) message_text_ = Fetch(message_.message);
    return *message_text_;
  }

  std::optional<std::int64_t> InternalDay() {
    if (!internal_day_) internal_day_ = LocalDay(message_.internal_date);
    return *internal_day_;
  }

  std::optional<std::int64_t> SentDay() {
    if (!sent_day_) sent_day_ = DayOfField(HeaderValue(Header(), "Date"));
    return *sent_day_;
  }

  // The day the message reached the first server that recorded it in a Received field
  // (the date after the field's last ";"); the Date field when that gives no day.
  std::optional<std::int64_t> ArrivalDay() {
    if (!arrival_day_) {
      const std::string received = HeaderValue(Header(), "Received");
      const std::size_t semicolon = received.rfind(';');
      if (semicolon != std::string::npos)
        arrival_day_ = DayOfField(std::string_view(received).substr(semicolon + 1));
      if (!arrival_day_ || !*arrival_day_) arrival_day_ = SentDay();
    }
    return *arrival_day_;
  }

  const std::vector<Criterion>& criteria_;
  const SearchMessage& message_;
  const SearchContext& context_;
  std::optional<std::string_view> header_;
  std::optional<std::string_view> message_text_;
  std::optional<std::optional<std::int64_t>> internal_day_;
  std::optional<std::optional<std::int64_t>> sent_day_;
  std::optional<std::optional<std::int64_t>> arrival_day_;
};

bool ImapSearch::ReadsOnlyFields(const std::function<bool(std::string_view name)>& kept) const {
  return std::all_of(criteria_.begin(), criteria_.end(), [&](const Criterion& criterion) {
    return criterion.test != Test::kField || kept(criterion.field);
  });
}

bool ImapSearch::Matches(const SearchMessage& message, const SearchContext& context) const {
  return Evaluation(*this, message, context).Meets(0);
}

}  // namespace fm
