#include "smtp/data_checks.h"

#include <array>
#include <utility>

#include "core/ip_list.h"
#include "core/text_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {

namespace {

// Blanks, CR and tabs: what keys and tags of the subject tag list are trimmed of.
constexpr std::string_view kTagBlanks = " \r\t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The line starting at `pos`, without its LF (a CR before the LF stays in it).
std::string_view LineAt(std::string_view text, std::size_t pos) {
  const std::size_t lf = text.find('\n', pos);
  return text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
}

bool IsEmptyLine(std::string_view line) { return line.empty() || line == "\r"; }

// Appends every value of the field `name` to `joined`, lower-cased, each after a ",".
void AppendValues(std::string_view header, std::string_view name, std::string& joined) {
  std::string value;
  std::size_t from = 0;
  std::size_t end = 0;
  while (from <= header.size() && GetHeader(header, name, value, nullptr, &end, from)) {
    joined += ',';
    joined += ToLowerAscii(value);
    if (end <= from) break;  // cannot happen for a found field; guards the loop anyway
    from = end;
  }
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsIpv6KeyChar(char c) { return IsHexDigit(c) || c == ':' || c == '.' || c == '*' || c == '?'; }

// Splits one list entry into key and tag (see SubjectTagFor for where the key ends).
// False when the entry has no ":".
bool SplitTagEntry(std::string_view entry, std::string_view& key, std::string_view& tag) {
  const std::size_t first = entry.find(':');
  if (first == std::string_view::npos) return false;
  const std::string_view head = TrimView(entry.substr(0, first), kTagBlanks);
  bool all_hex = true;
  for (char c : head) all_hex = all_hex && IsHexDigit(c);
  std::size_t split = first;
  if (head.empty() || all_hex) {
    std::size_t run = 0;
    while (run < entry.size() && IsIpv6KeyChar(entry[run])) ++run;
    split = entry.substr(0, run).rfind(':');
    if (split == std::string_view::npos) split = first;  // a blank inside the key ends the run early
  }
  key = TrimView(entry.substr(0, split), kTagBlanks);
  tag = TrimView(entry.substr(split + 1), kTagBlanks);
  return true;
}

struct ScrubName {
  std::string_view name;
  enum Rule { kAlways, kAllButFirstWhenAuthenticated, kUnlessBlocklisted } rule;
};
constexpr std::array<ScrubName, 3> kScrubNames = {{
    {"X-FMS-Delivery-Host", ScrubName::kAlways},
    {"X-FMS-Auth-User", ScrubName::kAllButFirstWhenAuthenticated},
    {"X-Approve-Status", ScrubName::kUnlessBlocklisted},
}};

}  // namespace

HeaderPart FindHeaderPart(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::string_view line = LineAt(data, pos);
    const std::size_t next = pos + line.size() + 1;
    if (next > data.size()) break;  // the last line has no LF, so it cannot end the header
    if (IsEmptyLine(line)) return {next, true};
    pos = next;
  }
  return {data.size(), false};
}

std::optional<std::string> CheckHeaderRules(std::string_view header_part, std::uint64_t total_size,
                                            const std::vector<std::string>& recipients, bool bcc_deny) {
  const HeaderPart part = FindHeaderPart(header_part);
  if (part.size < kMinHeaderPart || part.size > kMaxHeaderPart) return std::string(data_reply::kHeaderSize);
  const std::string_view header = header_part.substr(0, part.size);

  std::string value;
  if (total_size > kMaxUuencodeMessage && !GetHeader(header, "MIME-Version", value))
    return std::string(data_reply::kUuencode);

  if (bcc_deny) {
    std::string visible;
    AppendValues(header, "To", visible);
    AppendValues(header, "Cc", visible);
    for (const std::string& recipient : recipients) {
      if (visible.find(ToLowerAscii(recipient)) == std::string::npos)
        return std::string(data_reply::kBccDenied);
    }
  }
  return std::nullopt;
}

std::size_t ScrubInternalHeaders(std::string& text, bool authenticated, bool blocklisted) {
  std::size_t changed = 0;
  bool auth_user_seen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = LineAt(text, pos);
    if (IsEmptyLine(line) && pos + line.size() < text.size()) break;  // the header ends here
    for (const ScrubName& scrub : kScrubNames) {
      if (!StartsWithIgnoreCase(line, scrub.name)) continue;
      bool neutralise = true;
      if (scrub.rule == ScrubName::kAllButFirstWhenAuthenticated) {
        neutralise = !authenticated || auth_user_seen;
        auth_user_seen = true;
      } else if (scrub.rule == ScrubName::kUnlessBlocklisted) {
        neutralise = !blocklisted;
      }
      if (neutralise) {
        text[pos + scrub.name.size() - 1] = '-';
        ++changed;
      }
      break;
    }
    pos += line.size() + 1;
  }
  return changed;
}

std::string SubjectTagFor(std::string_view list, std::string_view ip) {
  if (list.substr(0, kUtf8Bom.size()) == kUtf8Bom) list.remove_prefix(kUtf8Bom.size());
  std::optional<std::string_view> pattern_tag;
  std::optional<std::string_view> star_tag;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t stop = list.find_first_of(",\n", pos);
    if (stop == std::string_view::npos) stop = list.size();
    const std::string_view entry = TrimView(list.substr(pos, stop - pos), kTagBlanks);
    pos = stop + 1;
    std::string_view key;
    std::string_view tag;
    if (!SplitTagEntry(entry, key, tag) || key.empty()) continue;
    if (EqualsIgnoreCase(key, ip)) return std::string(tag);
    if (key == "*") {
      star_tag = tag;
    } else if (key.find_first_of("*?") != std::string_view::npos && MatchIPList(ip, key, false) != 0) {
      pattern_tag = tag;
    }
  }
  if (pattern_tag) return std::string(*pattern_tag);
  if (star_tag) return std::string(*star_tag);
  return {};
}

void InsertSubjectTag(std::string& text, std::string_view tag) {
  if (tag.empty()) return;
  std::string encoded = EncodeWord(tag, "utf-8");
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
  if (!GetHeader(text, "Subject", value, &start, &end)) {
    AddHeader("Subject", encoded, text);
    return;
  }
  // A blank between two encoded words vanishes when they are decoded, so in front of an
  // encoded subject the separating blank goes inside the tag's own word.
  const bool tag_is_word = encoded.size() >= 2 && encoded.compare(encoded.size() - 2, 2, "?=") == 0;
  if (tag_is_word && value.compare(0, 2, "=?") == 0) encoded = EncodeWord(std::string(tag) + ' ', "utf-8");

  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon >= end) return;  // GetHeader found a name, so a colon follows
  std::size_t first = colon + 1;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  // An empty first line (the value folded onto the next one, or no value at all) needs no
  // blank after the tag: the line break and the fold already separate them.
  const bool line_ends = first == text.size() || text[first] == '\r' || text[first] == '\n';
  std::string insert = " ";
  insert += encoded;
  if (!line_ends) insert += ' ';
  text.replace(colon + 1, first - (colon + 1), insert);
}

bool NormaliseLineEnds(std::string& data) {
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (data[i] == '\r' && (i + 1 == n || data[i + 1] != '\n')) break;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) break;
  }
  if (i == n) return false;

  std::string out;
  out.reserve(n + n / 32 + 16);
  out.append(data, 0, i);
  for (; i < n; ++i) {
    const char c = data[i];
    if (c == '\r') {
      if (i + 1 < n && data[i + 1] == '\n') {
        out += "\r\n";
        ++i;
      }
      // a lone CR is dropped
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  data = std::move(out);
  return true;
}

void BareLineEndScanner::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (last_ == '\r' && c != '\n') seen_ = true;
    if (c == '\n' && last_ != '\r') seen_ = true;
    last_ = static_cast<unsigned char>(c);
  }
}

}  // namespace fm
