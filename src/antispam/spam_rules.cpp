#include "antispam/spam_rules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <sstream>

#include "antispam/spam_rule_cache.h"

#include "core/pattern_match.h"
#include "core/text_util.h"
#include "platform/regex.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

constexpr std::size_t kMaxLinkHost = 128;

enum class How { kContains, kWord, kRegex };

struct TextFunction {
  std::string_view name;
  SpamText text;
  How how;
  bool from_file;
};

constexpr TextFunction kTextFunctions[] = {
    {"body", SpamText::kBody, How::kContains, false},
    {"subject", SpamText::kSubject, How::kContains, false},
    {"headers", SpamText::kHeaders, How::kContains, false},
    {"subjectbody", SpamText::kSubjectBody, How::kContains, false},
    {"bodyw", SpamText::kBody, How::kWord, false},
    {"subjectw", SpamText::kSubject, How::kWord, false},
    {"headersw", SpamText::kHeaders, How::kWord, false},
    {"subjectbodyw", SpamText::kSubjectBody, How::kWord, false},
    {"regbody", SpamText::kBody, How::kRegex, false},
    {"regheaders", SpamText::kHeaders, How::kRegex, false},
    {"regsubject", SpamText::kSubject, How::kRegex, false},
    {"regsubjectbody", SpamText::kSubjectBody, How::kRegex, false},
    {"fbody", SpamText::kBody, How::kContains, true},
    {"fsubject", SpamText::kSubject, How::kContains, true},
    {"fheaders", SpamText::kHeaders, How::kContains, true},
    {"fsubjectbody", SpamText::kSubjectBody, How::kContains, true},
    {"fbodyw", SpamText::kBody, How::kWord, true},
    {"fsubjectw", SpamText::kSubject, How::kWord, true},
    {"fheadersw", SpamText::kHeaders, How::kWord, true},
    {"fsubjectbodyw", SpamText::kSubjectBody, How::kWord, true},
    {"fregbody", SpamText::kBody, How::kRegex, true},
    {"fregheaders", SpamText::kHeaders, How::kRegex, true},
    {"fregsubject", SpamText::kSubject, How::kRegex, true},
    {"fregsubjectbody", SpamText::kSubjectBody, How::kRegex, true},
};

// Whether `word` stands in `text` as a whole word, as the shared matcher's "{$w:word}"
// form decides it (the word's own characters are all taken literally).
bool HasWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = FindIgnoreCase(text, word); at != std::string_view::npos;
       at = FindIgnoreCase(text, word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || IsWordSeparator(text[at - 1])) && (end == text.size() || IsWordSeparator(text[end]))) return true;
  }
  return false;
}

// An expression searched in one of the message's texts; most expressions of a rule file
// are refused by the text's bytes alone.
bool Searches(const platform::Regex* regex, SpamTexts& texts, SpamText which) {
  return regex && regex->MayMatchIn(texts.Bytes(which)) && regex->Search(texts.Text(which));
}

// Rules and rule-file lines are matched by the thousand per message, so plain patterns
// skip the general wildcard matcher.
bool Matches(std::string_view pattern, SpamTexts& texts, SpamText which, How how) {
  const std::string_view text = texts.Text(which);
  switch (how) {
    case How::kContains:
      return IsPlainSpamPattern(pattern) ? FindIgnoreCase(text, pattern) != std::string_view::npos
                                         : MatchContains(pattern, text);
    case How::kWord: return HasWord(text, pattern);
    case How::kRegex: return Searches(SpamExpression(pattern).get(), texts, which);
  }
  return false;
}

// Whether the score so far reaches the threshold and counting may stop.
bool Reached(int hits, int score, int total, int threshold) {
  return static_cast<long long>(hits) * score + total >= threshold;
}

// The clock is read this often while a text is scanned for the indexed lines, and once
// more at the end of every scan.
constexpr std::size_t kClockEvery = 1024;

// Counts the lines of a word file that the text contains: the indexed plain lines in one
// pass over the lower-cased text, the others one by one. Each line is one hit; counting
// stops at the threshold. -1 when the scan outlives `deadline`.
int CountContainedLines(const SpamRuleFile& file, SpamTexts& texts, SpamText which, int score, int total,
                        int threshold, std::chrono::steady_clock::time_point deadline) {
  int hits = 0;
  if (!file.pair_start.empty() && texts.Text(which).size() >= 2) {
    const std::string_view view = texts.Lower(which);
    std::vector<bool> found(file.patterns.size(), false);
    // Plain pointers: through the vectors every load would be redone after each store.
    const auto* bytes = reinterpret_cast<const unsigned char*>(view.data());
    const std::uint32_t* starts = file.pair_start.data();
    for (std::size_t at = 0; at + 1 < view.size(); ++at) {
      const std::size_t pair = static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
      for (std::uint32_t k = starts[pair], end = starts[pair + 1]; k < end; ++k) {
        const std::uint32_t line = file.pair_lines[k];
        if (found[line] || view.compare(at, file.lowered[line].size(), file.lowered[line]) != 0) continue;
        found[line] = true;
        if (Reached(++hits, score, total, threshold)) return hits;
      }
      if (at % kClockEvery == kClockEvery - 1 && std::chrono::steady_clock::now() > deadline) return -1;
    }
  }
  for (std::size_t i = 0; i < file.other_lines.size(); ++i) {
    if (Matches(file.patterns[file.other_lines[i]], texts, which, How::kContains) &&
        Reached(++hits, score, total, threshold))
      return hits;
    if (i % 16 == 15 && std::chrono::steady_clock::now() > deadline) return -1;
  }
  return std::chrono::steady_clock::now() > deadline ? -1 : hits;
}

// IsWordSeparator as a table: texts are split into words a byte at a time.
const std::array<bool, 256>& SeparatorTable() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> made{};
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = IsWordSeparator(static_cast<char>(i));
    return made;
  }();
  return table;
}

// Counts the lines of a word file that stand in the text as whole words: the one-word
// lines by looking up each word of the lower-cased text, the phrases one by one. Each line
// is one hit; counting stops at the threshold. -1 when the scan outlives `deadline`.
int CountWordLines(const SpamRuleFile& file, SpamTexts& texts, SpamText which, int score, int total, int threshold,
                   std::chrono::steady_clock::time_point deadline) {
  int hits = 0;
  if (!file.word_lines.empty()) {
    const std::string_view lower = texts.Lower(which);
    const bool* separator = SeparatorTable().data();
    std::vector<bool> found(file.patterns.size(), false);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lower.size(); ++i) {
      if (i % kClockEvery == kClockEvery - 1 && std::chrono::steady_clock::now() > deadline) return -1;
      if (i < lower.size() && !separator[static_cast<unsigned char>(lower[i])]) continue;
      const std::size_t length = i - start;
      if (length > 0 && length <= file.longest_word) {
        if (const auto lines = file.word_lines.find(std::string(lower.substr(start, length)));
            lines != file.word_lines.end()) {
          for (const std::uint32_t line : lines->second) {
            if (found[line]) continue;
            found[line] = true;
            if (Reached(++hits, score, total, threshold)) return hits;
          }
        }
      }
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < file.phrase_lines.size(); ++i) {
    if (Matches(file.patterns[file.phrase_lines[i]], texts, which, How::kWord) &&
        Reached(++hits, score, total, threshold))
      return hits;
    if (i % 16 == 15 && std::chrono::steady_clock::now() > deadline) return -1;
  }
  return std::chrono::steady_clock::now() > deadline ? -1 : hits;
}

// One hit per matching line of the rule file `name`.
int CountFileHits(std::string_view name, SpamText which, How how, int score, int total, int threshold,
                  SpamRuleContext& context) {
  std::string path(Trim(name));
  if (!path.starts_with('/')) path = context.program_folder + "/" + path;
  const std::shared_ptr<const SpamRuleFile> file =
      SpamRuleFileAt(path, how == How::kRegex, std::chrono::milliseconds(context.file_recheck_ms));
  if (!file) return 0;
  SpamTexts& texts = context.texts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(context.file_scan_limit_ms);
  if (how == How::kContains)
    return std::max(CountContainedLines(*file, texts, which, score, total, threshold, deadline), 0);
  if (how == How::kWord) return std::max(CountWordLines(*file, texts, which, score, total, threshold, deadline), 0);
  int hits = 0;
  for (std::size_t i = 0; i < file->patterns.size(); ++i) {
    if (Searches(file->expressions[i].get(), texts, which) && Reached(++hits, score, total, threshold)) break;
    // The clock is read every 16 lines: a line costs far less than reading it.
    if (i % 16 == 15 && std::chrono::steady_clock::now() > deadline) return 0;
  }
  return std::chrono::steady_clock::now() > deadline ? 0 : hits;
}

bool IsLinkEnd(char c) {
  return std::string_view("/ \r\n\t\"'\\?,;<>})").find(c) != std::string_view::npos;
}

// Links in the body whose host is not trusted; the last one found goes to the context.
int CountLinks(const SpamMessage& m, SpamRuleContext& context, int score, int total, int threshold) {
  std::string body = ToLowerAscii(m.raw_body);
  if (const std::size_t at = body.find("<body"); at != std::string::npos) body.erase(0, at);
  int hits = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t host_start = std::string::npos;
    const std::size_t http = body.find("http", pos);
    const std::size_t www = body.find("www.", pos);
    const std::size_t next = std::min(http, www);
    if (next == std::string::npos) break;
    if (next == http && body.compare(http, 7, "http://") == 0) host_start = http + 7;
    else if (next == http && body.compare(http, 8, "https://") == 0) host_start = http + 8;
    else if (next == www) host_start = www;
    if (host_start == std::string::npos) {
      pos = next + 1;
      continue;
    }
    std::size_t end = host_start;
    while (end < body.size() && end - host_start <= kMaxLinkHost && !IsLinkEnd(body[end])) ++end;
    pos = std::max(end, next + 1);
    if (end == host_start || end - host_start > kMaxLinkHost) continue;
    std::string host = body.substr(host_start, end - host_start);
    if (const std::size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    if (host.empty() || IsTrustedHost(host, context.trusted_domains)) continue;
    context.last_link = body.substr(next, end - next);
    ++hits;
    if (Reached(hits, score, total, threshold)) break;
  }
  return hits;
}

// A mail link with a preset subject: "@" then, before a blank, "@", "<", ">" or line
// break, "?subject".
bool HasMailLinkWithSubject(std::string_view body) {
  for (std::size_t at = body.find('@'); at != std::string_view::npos; at = body.find('@', at + 1)) {
    for (std::size_t i = at + 1; i < body.size(); ++i) {
      const char c = body[i];
      if (c == ' ' || c == '@' || c == '<' || c == '>' || c == '\r' || c == '\n' || c == '\t') break;
      if (c == '?') {
        if (StartsWithIgnoreCase(body.substr(i + 1), "subject")) return true;
        break;
      }
    }
  }
  return false;
}

bool HasBadLineBreak(std::string_view header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '\r' && (i + 1 == header.size() || header[i + 1] != '\n')) return true;
    if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) return true;
  }
  return false;
}

bool HasBadHeader(std::string_view header) {
  std::string from, to, subject;
  if (!GetHeader(header, "From", from) || from.find('@') == std::string::npos) return true;
  if (!GetHeader(header, "Subject", subject)) return true;
  if (!GetHeader(header, "To", to) && !GetHeader(header, "CC", to)) return true;
  return to.find('@') == std::string::npos;
}

bool IsBlindCopy(std::string_view header, const SpamRuleContext& context) {
  const std::string shown = ToLowerAscii(HeaderValue(header, "To") + "," + HeaderValue(header, "Cc"));
  if (context.recipient.empty() || shown.find(ToLowerAscii(context.recipient)) != std::string::npos) return false;
  const std::string list = ToLowerAscii(HeaderAddress(HeaderValue(header, "X-Originating-List")));
  return list.empty() || shown.find(list) == std::string::npos;
}

bool HasAttachment(const SpamMessage& m, std::string_view patterns) {
  for (const std::string& name : m.attachments)
    if (MatchAnyPattern(patterns, name)) return true;
  return false;
}

// The function name and argument of "{$fn_name:argument}" or "{$fn_name}"; false when
// the text is no well-formed function.
bool SplitFunction(std::string_view text, std::string& name, std::string& argument) {
  if (!StartsWithIgnoreCase(text, "{$fn_") || !text.ends_with('}')) return false;
  const std::string_view inner = text.substr(5, text.size() - 6);
  const std::size_t colon = inner.find(':');
  name = ToLowerAscii(inner.substr(0, colon));
  argument = colon == std::string_view::npos ? std::string() : std::string(inner.substr(colon + 1));
  return colon != std::string_view::npos || name.find('}') == std::string::npos;
}

// Hits of a known function; -1 when the name is unknown.
int FunctionHits(std::string_view name, const std::string& arg, const SpamMessage& m, SpamRuleContext& context,
                 int score, int total, int threshold) {
  if (name == "httplink") return CountLinks(m, context, score, total, threshold);
  if (name == "emaillink") return HasMailLinkWithSubject(m.raw_body) ? 1 : 0;
  if (name == "badcrlf") return HasBadLineBreak(m.header) ? 1 : 0;
  if (name == "badheader") return HasBadHeader(m.header) ? 1 : 0;
  if (name == "nomime") {
    std::string value;
    return GetHeader(m.header, "X-UUConvertor", value) ? 1 : 0;
  }
  if (name == "bcc") return IsBlindCopy(m.header, context) ? 1 : 0;
  if (name == "hasatt") return HasAttachment(m, arg) ? 1 : 0;
  if (name == "attnullbody") return HasAttachment(m, arg) && Trim(m.body).empty() ? 1 : 0;
  if (name == "charset") return MatchExact(arg, m.charset) ? 1 : 0;
  if (name == "rcharset") return MatchExact(arg, m.charset) ? 0 : 1;
  for (const TextFunction& f : kTextFunctions) {
    if (f.name != name) continue;
    if (f.from_file) return CountFileHits(arg, f.text, f.how, score, total, threshold, context);
    return Matches(arg, context.texts, f.text, f.how) ? 1 : 0;
  }
  return -1;
}

}  // namespace

SpamRule ParseSpamRule(std::string_view line) {
  SpamRule rule;
  const std::string_view text = TrimView(line, " \t\r\n");
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find('}', colon) == std::string_view::npos) {
    const std::string_view number = TrimView(text.substr(colon + 1));
    std::size_t digits = number.starts_with('-') || number.starts_with('+') ? 1 : 0;
    const std::size_t sign = digits;
    while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
    if (digits > sign && digits == number.size() && digits - sign <= 6) {
      rule.score = LeadingInt(number.starts_with('+') ? number.substr(1) : number);
      rule.function = std::string(TrimView(text.substr(0, colon)));
      return rule;
    }
  }
  rule.function = std::string(text);
  return rule;
}

bool EvaluateSpamRule(const SpamRule& rule, const SpamMessage& message, SpamRuleContext& context, int& score,
                      int total, int threshold) {
  score = 0;
  if (rule.function.empty()) return false;
  if (!context.texts.IsFor(message)) context.texts.Reset(message);
  std::string name, argument;
  int hits = -1;
  if (SplitFunction(rule.function, name, argument)) {
    hits = FunctionHits(name, argument, message, context, rule.score, total, threshold);
  }
  if (hits < 0) {
    if (StartsWithIgnoreCase(rule.function, "{$fn_")) context.unknown_function = true;
    hits = Matches(rule.function, context.texts, SpamText::kSubjectBody, How::kContains) ? 1 : 0;
  }
  if (hits <= 0) return false;
  const long long product = static_cast<long long>(hits) * rule.score;
  score = static_cast<int>(std::clamp<long long>(product, INT_MIN / 2, INT_MAX / 2));
  return true;
}

namespace {

// The rows of `_avs_trusteddomain` lower-cased, an empty entry where "{$sender_domain}"
// stands. Parsed once for as long as the setting stays the same: the default list has
// some 230 rows and is asked for every recipient.
struct TrustedRows {
  std::string text;
  std::vector<std::string> rows;
};

std::shared_ptr<const TrustedRows> ParsedTrustedRows(std::string_view text) {
  static std::mutex lock;
  static std::shared_ptr<const TrustedRows> last;
  std::shared_ptr<const TrustedRows> parsed;
  {
    std::lock_guard guard(lock);
    parsed = last;
  }
  if (parsed && parsed->text == text) return parsed;
  auto made = std::make_shared<TrustedRows>();
  made->text = std::string(text);
  std::istringstream lines(made->text);
  for (std::string line; std::getline(lines, line);) {
    const std::string row = Trim(line, " \t\r\n,;");
    if (row.empty()) continue;
    made->rows.push_back(EqualsIgnoreCase(row, "{$sender_domain}") ? std::string() : ToLowerAscii(row));
  }
  std::lock_guard guard(lock);
  last = made;
  return made;
}

}  // namespace

std::vector<std::string> TrustedLinkDomains(std::string_view rows, std::string_view header) {
  std::vector<std::string> domains;
  auto add_with_parent = [&](std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return;
    const std::string domain = ToLowerAscii(TrimView(address.substr(at + 1), " \t\r\n<>\"'"));
    if (domain.empty()) return;
    domains.push_back(domain);
    const std::size_t dot = domain.find('.');
    if (dot == std::string::npos) return;
    const std::string parent = domain.substr(dot + 1);
    static constexpr std::string_view kPublic[] = {"com.", "net.", "info.", "biz.", "name.", "org.", "edu."};
    if (parent.size() <= 4) return;
    for (std::string_view prefix : kPublic)
      if (parent.starts_with(prefix)) return;
    domains.push_back(parent);
  };
  const std::shared_ptr<const TrustedRows> parsed = ParsedTrustedRows(rows);
  domains.reserve(parsed->rows.size() + 4);
  for (const std::string& row : parsed->rows) {
    if (row.empty()) {
      add_with_parent(HeaderAddress(HeaderValue(header, "X-Originating-Sender")));
      add_with_parent(HeaderAddress(HeaderValue(header, "From")));
    } else {
      domains.push_back(row);
    }
  }
  return domains;
}

bool IsTrustedHost(std::string_view host, const std::vector<std::string>& domains) {
  for (const std::string& domain : domains) {
    if (EqualsIgnoreCase(host, domain)) return true;
    if (host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
        EqualsIgnoreCase(host.substr(host.size() - domain.size()), domain))
      return true;
  }
  return false;
}

}  // namespace fm
