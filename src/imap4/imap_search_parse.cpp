// Reading SEARCH arguments into the criteria tree. Everything the client sends is checked
// here, so that matching thousands of messages afterwards never meets a surprise, and the
// bounds on keys and nesting keep a hostile command from costing more than its length.

#include <algorithm>
#include <array>

#include "core/text_util.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_search.h"
#include "store/mail_index.h"

namespace fm {
namespace {

// A group's parts are split only up to this many arguments: no key takes more than three
// (HEADER name string), so a group with more holds more keys than a search may have.
constexpr std::size_t kMaxGroupArguments = 3 * ImapSearch::kMaxCriteria;

// A quoted string without its quotes; anything else (an atom, a literal's bytes) as it is.
std::string Astring(std::string_view argument) {
  if (!argument.empty() && argument.front() == '"') return ImapUnquote(argument);
  return std::string(argument);
}

// Whether `argument` is exactly one parenthesised group: its first "(" is closed by its
// last character. Quoting and the other brackets are read as SplitImapArguments reads them,
// so what it kept together as one argument is judged by the same rules.
bool IsOneGroup(std::string_view argument) {
  constexpr std::string_view kOpeners = "\"([{<";
  constexpr std::string_view kClosers = "\")]}>";
  if (argument.empty() || argument.front() != '(') return false;
  std::string closers;
  for (std::size_t at = 0; at < argument.size(); ++at) {
    const char c = argument[at];
    if (!closers.empty() && closers.back() == '"') {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        closers.pop_back();
      }
      continue;
    }
    if (const std::size_t kind = kOpeners.find(c); kind != std::string_view::npos) {
      closers.push_back(kClosers[kind]);
    } else if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
      if (closers.empty()) return at + 1 == argument.size();
    }
  }
  return false;
}

std::optional<std::uint64_t> ReadNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The IMAP4 "date" of RFC 3501: "d-Mon-yyyy" with a day of one or two digits, an English
// month abbreviation in any case and a four-digit year; the day must exist in that month.
std::optional<std::array<int, 3>> ReadDate(std::string_view text) {
  constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2 || text.size() != dash + 9 ||
      text[dash + 4] != '-') {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> day = ReadNumber(text.substr(0, dash));
  const std::optional<std::uint64_t> year = ReadNumber(text.substr(dash + 5));
  if (!day || !year) return std::nullopt;
  const std::string_view month_name = text.substr(dash + 1, 3);
  for (std::size_t month = 0; month < kMonths.size(); ++month) {
    if (!EqualsIgnoreCase(month_name, kMonths[month])) continue;
    const int days = kMonthDays[month] + (month == 1 && IsLeapYear(static_cast<int>(*year)) ? 1 : 0);
    if (*day < 1 || *day > static_cast<std::uint64_t>(days)) return std::nullopt;
    return std::array<int, 3>{static_cast<int>(*year), static_cast<int>(month) + 1, static_cast<int>(*day)};
  }
  return std::nullopt;
}

}  // namespace

class ImapSearch::Parser {
 public:
  explicit Parser(ImapSearch& search) : search_(search) {}

  bool ParseAll(const std::vector<std::string>& arguments) {
    std::size_t at = 0;
    // Strings are compared as UTF-8 whatever the client names, since the decoded header
    // fields are UTF-8 and a body is searched as the bytes it has.
    if (!arguments.empty() && EqualsIgnoreCase(arguments[0], "CHARSET")) at = 2;
    if (at >= arguments.size()) return false;
    const std::uint32_t root = Open(Test::kAnd);
    if (!ParseSequence(arguments, at, 0)) return false;
    Close(root);
    return true;
  }

 private:
  using Arguments = std::vector<std::string>;

  // What follows a simple key.
  enum class Operand : std::uint8_t { kNone, kIgnored, kString, kFieldAndString, kDate, kNumber, kSet };

  struct SimpleKey {
    std::string_view name;
    Test test;
    Operand operand;
    int flag = 0;                 // for kFlagSet and kFlagClear
    std::string_view field = {};  // for kField with a fixed field
  };

  static const SimpleKey* FindSimpleKey(std::string_view name) {
    static constexpr SimpleKey kKeys[] = {
        {"ALL", Test::kAll, Operand::kNone},
        {"ANSWERED", Test::kFlagSet, Operand::kNone, kFlagAnswered},
        {"UNANSWERED", Test::kFlagClear, Operand::kNone, kFlagAnswered},
        {"DELETED", Test::kFlagSet, Operand::kNone, kFlagDeleted},
        {"UNDELETED", Test::kFlagClear, Operand::kNone, kFlagDeleted},
        {"FLAGGED", Test::kFlagSet, Operand::kNone, kFlagFlagged},
        {"UNFLAGGED", Test::kFlagClear, Operand::kNone, kFlagFlagged},
        {"SEEN", Test::kFlagSet, Operand::kNone, kFlagSeen},
        {"UNSEEN", Test::kFlagClear, Operand::kNone, kFlagSeen},
        {"OLD", Test::kFlagSet, Operand::kNone, kFlagSeen},
        // The store keeps no \Recent flag; a message nobody has read yet is the nearest.
        {"NEW", Test::kFlagClear, Operand::kNone, kFlagSeen},
        {"RECENT", Test::kFlagClear, Operand::kNone, kFlagSeen},
        // This server makes a message a draft by the folder it sits in, so the keys ask
        // about the selected folder rather than the \Draft flag.
        {"DRAFT", Test::kInDrafts, Operand::kNone},
        {"UNDRAFT", Test::kNotInDrafts, Operand::kNone},
        // No keywords are stored, so neither key can tell messages apart.
        {"KEYWORD", Test::kAll, Operand::kIgnored},
        {"UNKEYWORD", Test::kAll, Operand::kIgnored},
        {"FROM", Test::kField, Operand::kString, 0, "From"},
        {"TO", Test::kField, Operand::kString, 0, "To"},
        {"CC", Test::kField, Operand::kString, 0, "Cc"},
        {"BCC", Test::kField, Operand::kString, 0, "Bcc"},
        {"SUBJECT", Test::kField, Operand::kString, 0, "Subject"},
        {"HEADER", Test::kField, Operand::kFieldAndString},
        {"BODY", Test::kBody, Operand::kString},
        {"TEXT", Test::kText, Operand::kString},
        {"BEFORE", Test::kBefore, Operand::kDate},
        {"ON", Test::kOn, Operand::kDate},
        {"SINCE", Test::kSince, Operand::kDate},
        {"SENTBEFORE", Test::kSentBefore, Operand::kDate},
        {"SENTON", Test::kSentOn, Operand::kDate},
        {"SENTSINCE", Test::kSentSince, Operand::kDate},
        {"LARGER", Test::kLarger, Operand::kNumber},
        {"SMALLER", Test::kSmaller, Operand::kNumber},
        {"UID", Test::kUid, Operand::kSet},
    };
    for (const SimpleKey& key : kKeys)
      if (EqualsIgnoreCase(name, key.name)) return &key;
    return nullptr;
  }

  // One more key read; false once the search holds more than kMaxCriteria.
  bool CountKey() { return ++keys_ <= kMaxCriteria; }

  // Appends a node whose parts follow; Close completes it once they are read.
  std::uint32_t Open(Test test) {
    search_.criteria_.emplace_back().test = test;
    return static_cast<std::uint32_t>(search_.criteria_.size() - 1);
  }

  void Close(std::uint32_t index) {
    std::vector<Criterion>& criteria = search_.criteria_;
    Criterion& node = criteria[index];
    node.end = static_cast<std::uint32_t>(criteria.size());
    for (std::uint32_t part = index + 1; part < node.end; part = criteria[part].end)
      node.cost = std::max(node.cost, criteria[part].cost);
  }

  // Every key of `arguments` from `at` on, each appended to the tree.
  bool ParseSequence(const Arguments& arguments, std::size_t at, int nesting) {
    while (at < arguments.size())
      if (!ParseKey(arguments, at, nesting)) return false;
    return true;
  }

  // The key at `at` with its operands, `at` moving past them; `nesting` is the level of
  // the node the key becomes a part of.
  bool ParseKey(const Arguments& arguments, std::size_t& at, int nesting) {
    if (at >= arguments.size() || !CountKey()) return false;
    const std::string& key = arguments[at++];
    if (!key.empty() && key.front() == '(') return ParseGroup(key, nesting + 1);
    if (EqualsIgnoreCase(key, "NOT")) return ParseNot(arguments, at, nesting);
    if (EqualsIgnoreCase(key, "OR")) return ParseOr(arguments, at, nesting + 1);
    if (!key.empty() && (key.front() == '*' || (key.front() >= '0' && key.front() <= '9'))) {
      Criterion& criterion = search_.criteria_.emplace_back();
      criterion.test = Test::kSequence;
      criterion.end = static_cast<std::uint32_t>(search_.criteria_.size());
      criterion.set = ImapSequenceSet::Parse(key);
      return criterion.set.has_value();
    }
    const SimpleKey* simple = FindSimpleKey(key);
    return simple != nullptr && ParseOperands(*simple, arguments, at);
  }

  // "NOT NOT x" is x: a run of NOTs becomes one node or none, so it adds no nesting.
  bool ParseNot(const Arguments& arguments, std::size_t& at, int nesting) {
    bool negate = true;
    while (at < arguments.size() && EqualsIgnoreCase(arguments[at], "NOT")) {
      if (!CountKey()) return false;
      ++at;
      negate = !negate;
    }
    if (!negate) return ParseKey(arguments, at, nesting);
    if (nesting + 1 > kMaxNesting) return false;
    const std::uint32_t node = Open(Test::kNot);
    if (!ParseKey(arguments, at, nesting + 1)) return false;
    Close(node);
    return true;
  }

  // OR is associative, so a run such as "OR a OR b c" or "OR OR a b c" becomes one node
  // with every alternative as a part: each OR read replaces one awaited alternative with
  // two. Long chains then cost one level of nesting, and no recursion per OR.
  bool ParseOr(const Arguments& arguments, std::size_t& at, int nesting) {
    if (nesting > kMaxNesting) return false;
    const std::uint32_t node = Open(Test::kOr);
    for (std::size_t awaited = 2; awaited > 0; --awaited) {
      while (at < arguments.size() && EqualsIgnoreCase(arguments[at], "OR")) {
        if (!CountKey()) return false;
        ++at;
        ++awaited;
      }
      if (!ParseKey(arguments, at, nesting)) return false;
    }
    Close(node);
    return true;
  }

  bool ParseGroup(std::string_view group, int nesting) {
    if (nesting > kMaxNesting || !IsOneGroup(group)) return false;
    const Arguments parts = SplitImapArguments(group.substr(1, group.size() - 2), kMaxGroupArguments + 1);
    if (parts.empty() || parts.size() > kMaxGroupArguments) return false;
    const std::uint32_t node = Open(Test::kAnd);
    if (!ParseSequence(parts, 0, nesting)) return false;
    Close(node);
    return true;
  }

  bool ParseOperands(const SimpleKey& key, const Arguments& arguments, std::size_t& at) {
    Criterion criterion;
    criterion.test = key.test;
    criterion.number = static_cast<std::uint64_t>(key.flag);
    criterion.field = key.field;
    const auto next = [&]() -> const std::string* {
      return at < arguments.size() ? &arguments[at++] : nullptr;
    };
    switch (key.operand) {
      case Operand::kNone:
        break;
      case Operand::kIgnored:
        if (next() == nullptr) return false;
        break;
      case Operand::kFieldAndString:
      case Operand::kString: {
        if (key.operand == Operand::kFieldAndString) {
          const std::string* field = next();
          if (field == nullptr) return false;
          criterion.field = Astring(*field);
        }
        const std::string* text = next();
        if (text == nullptr) return false;
        criterion.needle = Needle::Make(Astring(*text));
        break;
      }
      case Operand::kDate: {
        const std::string* text = next();
        if (text == nullptr) return false;
        const std::optional<std::array<int, 3>> date = ReadDate(Astring(*text));
        if (!date) return false;
        criterion.day =
            DayNumber((*date)[0], static_cast<unsigned>((*date)[1]), static_cast<unsigned>((*date)[2]));
        break;
      }
      case Operand::kNumber: {
        const std::string* text = next();
        const std::optional<std::uint64_t> number = text ? ReadNumber(*text) : std::nullopt;
        if (!number) return false;
        criterion.number = *number;
        break;
      }
      case Operand::kSet: {
        const std::string* text = next();
        if (text == nullptr) return false;
        criterion.set = ImapSequenceSet::Parse(*text);
        if (!criterion.set) return false;
        break;
      }
    }
    switch (key.test) {
      case Test::kField:
      case Test::kOn:
      case Test::kSentBefore:
      case Test::kSentOn:
      case Test::kSentSince:
        criterion.cost = kReadsHeader;
        search_.needs_header_ = true;
        break;
      case Test::kBody:
      case Test::kText:
        criterion.cost = kReadsMessage;
        search_.needs_message_ = true;
        break;
      default:
        break;
    }
    criterion.end = static_cast<std::uint32_t>(search_.criteria_.size() + 1);
    search_.criteria_.push_back(std::move(criterion));
    return true;
  }

  ImapSearch& search_;
  std::size_t keys_ = 0;
};

std::optional<ImapSearch> ImapSearch::Parse(const std::vector<std::string>& arguments) {
  ImapSearch search;
  if (!Parser(search).ParseAll(arguments)) return std::nullopt;
  return search;
}

}  // namespace fm
