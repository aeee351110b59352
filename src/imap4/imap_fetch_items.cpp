/*
 * Parses the data items of a FETCH request into FetchItem records and filters header blocks by
 * field name. ParseFetchItems takes one parenthesised list or loose tokens, expands the ALL, FAST
 * and FULL macros, maps simple names without regard to case, and hands BODY[...] and
 * BODY.PEEK[...] tokens to ParseBodySection. ParseBodySection uses ParseSection and TakePart to
 * split out the part number, the section keyword, the field list and the partial range, and it
 * builds the canonical response label. One unknown or malformed item rejects the whole request.
 * FetchSetsSeen and FilterHeaderFields serve the later answering of the parsed items.
 */
#include "imap4/imap_fetch_items.h"

#include <algorithm>
#include <charconv>

#include "core/text_util.h"
#include "imap4/imap_arguments.h"

namespace fm {
namespace {

// Part numbers deeper than this address nothing any mailer builds.
constexpr std::size_t kMaxPartDepth = 64;

// Subtracting 32 maps only ASCII a–z to A–Z; every other byte, non-ASCII included, stays as it is,
// so keyword comparisons are ASCII case-insensitive.
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  // Empty text fails, and the cap of 19 digits means any accepted value fits in 64 bits, since
  // nineteen nines is below 2^64.
  if (text.empty() || text.size() > 19) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing non-digits, so "12a" fails instead of reading as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FetchItem Simple(FetchItemKind kind, std::string_view label) {
  FetchItem item;
  item.kind = kind;
  item.label = std::string(label);
  return item;
}

// Takes the part number off the front of `section`: "2.1.MIME" leaves "MIME".
bool TakePart(std::string_view& section, std::string& part) {
  // Trace of "2.1.MIME": "2" makes part "2" and leaves "1.MIME"; "1" makes part "2.1" and leaves
  // "MIME"; 'M' is not a digit, so the loop stops.
  std::size_t depth = 0;
  while (!section.empty() && section.front() >= '0' && section.front() <= '9') {
    const std::size_t dot = section.find('.');
    const std::optional<std::uint64_t> number = Number(section.substr(0, dot));
    // Part numbers count from 1, so 0 fails, as does any number above 32 bits or a chain deeper
    // than kMaxPartDepth; on failure `part` may already hold the leading numbers.
    if (!number || *number == 0 || *number > 0xFFFFFFFFu || ++depth > kMaxPartDepth) return false;
    if (!part.empty()) part += ".";
    part.append(section.substr(0, dot));
    // No dot means the rest was a bare number, such as "3", and nothing is left for a keyword.
    if (dot == std::string_view::npos) {
      section = {};
      break;
    }
    section.remove_prefix(dot + 1);
  }
  return true;
}

bool ParseSection(std::string_view section, FetchItem& item) {
  // Without this check, "2." would pass: TakePart takes "2" and leaves nothing, which would read
  // as the whole of part 2.
  if (section.ends_with('.')) return false;
  if (!TakePart(section, item.part)) return false;
  const std::size_t blank = section.find(' ');
  const std::string keyword = Upper(section.substr(0, blank));
  std::string_view rest =
      blank == std::string_view::npos ? std::string_view() : TrimView(section.substr(blank), " ");
  // An empty keyword names the whole message or the whole part, as in "BODY[]" or "BODY[2]".
  if (keyword.empty()) {
    item.text = SectionText::kAll;
  } else if (keyword == "HEADER") {
    item.text = SectionText::kHeader;
  } else if (keyword == "TEXT") {
    item.text = SectionText::kText;
  } else if (keyword == "MIME" && !item.part.empty()) {
    item.text = SectionText::kMime;
  } else if (keyword == "HEADER.FIELDS" || keyword == "HEADER.FIELDS.NOT") {
    item.text = keyword == "HEADER.FIELDS" ? SectionText::kHeaderFields : SectionText::kHeaderFieldsNot;
    // The field list must be parenthesised, its names are unquoted and upper-cased, and an empty
    // list is refused.
    if (!rest.starts_with('(') || !rest.ends_with(')')) return false;
    for (const std::string& name : SplitImapList(rest)) item.fields.push_back(Upper(ImapUnquote(name)));
    if (item.fields.empty()) return false;
    rest = {};
  } else {
    return false;
  }
  // Text after any other keyword, such as "HEADER X", is refused.
  if (!rest.empty()) return false;

  // The label is rebuilt in canonical form, for example "2.mime" gives "BODY[2.MIME]"; it begins
  // with "BODY[" for the PEEK form as well.
  item.label = "BODY[";
  item.label += item.part;
  if (!keyword.empty()) {
    if (!item.part.empty()) item.label += ".";
    item.label += keyword;
  }
  if (!item.fields.empty()) {
    item.label += " (";
    for (std::size_t index = 0; index < item.fields.size(); ++index) {
      if (index > 0) item.label += " ";
      item.label += item.fields[index];
    }
    item.label += ")";
  }
  item.label += "]";
  return true;
}

std::optional<FetchItem> ParseBodySection(std::string_view token, std::size_t open) {
  FetchItem item;
  item.kind = FetchItemKind::kSection;
  // The caller has already checked that the text before '[' is BODY or BODY.PEEK in any case.
  item.peek = Upper(token.substr(0, open)) == "BODY.PEEK";
  const std::size_t close = token.find(']', open);
  if (close == std::string_view::npos || !ParseSection(token.substr(open + 1, close - open - 1), item))
    return {};
  // Only a partial range may follow ']': "<0.100>" gives start 0 and count 100, while "<5>" has no
  // dot and is refused.
  const std::string_view partial = token.substr(close + 1);
  if (partial.empty()) return item;
  const std::size_t dot = partial.find('.');
  if (!partial.starts_with('<') || !partial.ends_with('>') || dot == std::string_view::npos) return {};
  const std::optional<std::uint64_t> start = Number(partial.substr(1, dot - 1));
  // The count runs from after the dot up to, but not including, '>': in "<0.100>", dot is 2 and
  // the length is 7 - 2 - 2 = 3.
  const std::optional<std::uint64_t> count = Number(partial.substr(dot + 1, partial.size() - dot - 2));
  if (!start || !count) return {};
  item.partial_start = *start;
  item.partial_count = *count;
  // The label carries only the start, as in "BODY[TEXT]<0>".
  item.label.append("<").append(std::to_string(*start)).append(">");
  return item;
}

}  // namespace

std::optional<std::vector<FetchItem>> ParseFetchItems(const std::vector<std::string>& arguments,
                                                      bool by_uid) {
  // Each argument is a token, unless there is exactly one argument that starts with '(', which
  // must then end with ')' and is split into its list.
  std::vector<std::string> tokens = arguments;
  if (arguments.size() == 1 && arguments[0].starts_with('(')) {
    if (!arguments[0].ends_with(')')) return std::nullopt;
    tokens = SplitImapList(arguments[0]);
  }
  std::vector<FetchItem> items;
  for (const std::string& token : tokens) {
    const std::string name = Upper(token);
    // ALL gives FLAGS, INTERNALDATE, RFC822.SIZE and ENVELOPE; FAST gives only the first three;
    // FULL gives all four and BODY. Repeated items are not merged.
    if (name == "ALL" || name == "FAST" || name == "FULL") {
      items.push_back(Simple(FetchItemKind::kFlags, "FLAGS"));
      items.push_back(Simple(FetchItemKind::kInternalDate, "INTERNALDATE"));
      items.push_back(Simple(FetchItemKind::kSize, "RFC822.SIZE"));
      if (name != "FAST") items.push_back(Simple(FetchItemKind::kEnvelope, "ENVELOPE"));
      if (name == "FULL") items.push_back(Simple(FetchItemKind::kBody, "BODY"));
    } else if (name == "UID") {
      items.push_back(Simple(FetchItemKind::kUid, "UID"));
    } else if (name == "FLAGS") {
      items.push_back(Simple(FetchItemKind::kFlags, "FLAGS"));
    } else if (name == "INTERNALDATE") {
      items.push_back(Simple(FetchItemKind::kInternalDate, "INTERNALDATE"));
    } else if (name == "RFC822.SIZE") {
      items.push_back(Simple(FetchItemKind::kSize, "RFC822.SIZE"));
    } else if (name == "ENVELOPE") {
      items.push_back(Simple(FetchItemKind::kEnvelope, "ENVELOPE"));
    } else if (name == "BODYSTRUCTURE") {
      items.push_back(Simple(FetchItemKind::kBodyStructure, "BODYSTRUCTURE"));
    } else if (name == "BODY") {
      items.push_back(Simple(FetchItemKind::kBody, "BODY"));
    } else if (name == "RFC822") {
      items.push_back(Simple(FetchItemKind::kRfc822, "RFC822"));
    } else if (name == "RFC822.HEADER") {
      items.push_back(Simple(FetchItemKind::kRfc822Header, "RFC822.HEADER"));
    } else if (name == "RFC822.TEXT") {
      items.push_back(Simple(FetchItemKind::kRfc822Text, "RFC822.TEXT"));
    } else if (const std::size_t open = name.find('[');
               open != std::string::npos &&
               (name.substr(0, open) == "BODY" || name.substr(0, open) == "BODY.PEEK")) {
      // The token keeps its case here; `open` still applies because Upper leaves the length
      // unchanged.
      std::optional<FetchItem> item = ParseBodySection(token, open);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    } else {
      return std::nullopt;
    }
  }
  // A request that names nothing, such as "()", is refused.
  if (items.empty()) return std::nullopt;
  // For UID FETCH, a UID item goes first unless one was asked for.
  if (by_uid && std::none_of(items.begin(), items.end(),
                             [](const FetchItem& item) { return item.kind == FetchItemKind::kUid; }))
    items.insert(items.begin(), Simple(FetchItemKind::kUid, "UID"));
  return items;
}

// Only RFC822, RFC822.TEXT and non-PEEK BODY[...] set \Seen; RFC822.HEADER, BODY and the rest
// leave it alone.
bool FetchSetsSeen(const FetchItem& item) {
  return item.kind == FetchItemKind::kRfc822 || item.kind == FetchItemKind::kRfc822Text ||
         (item.kind == FetchItemKind::kSection && !item.peek);
}

// Walks the header one line at a time, newline included, and stops at the first empty line. A
// field line (one not starting with a space or tab) decides `keep` for itself and for its folded
// continuation lines. The name is the text before ':', trimmed; a line without ':' is matched as a
// whole. `keep` starts false, so leading continuation lines are dropped.
std::string FilterHeaderFields(std::string_view header, const std::vector<std::string>& names, bool exclude) {
  std::string out;
  bool keep = false;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    const std::string_view line = header.substr(0, end == std::string_view::npos ? header.size() : end + 1);
    header.remove_prefix(line.size());
    if (line == "\r\n" || line == "\n") break;  // the end of the header
    if (line.front() != ' ' && line.front() != '\t') {
      const std::string_view name = TrimView(line.substr(0, line.find(':')), " \t\r\n");
      const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& wanted) {
        return EqualsIgnoreCase(wanted, name);
      });
      // Inequality acts as exclusive-or: with `exclude`, only the fields that are not named are
      // kept.
      keep = named != exclude;
    }
    if (keep) out.append(line);
  }
  // The closing empty line is added even when no field was kept.
  out.append("\r\n");
  return out;
}

}  // namespace fm
