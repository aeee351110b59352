/*
 * Caches rule files, keyed by path and reading mode, together with compiled expressions, both in
 * one process-wide Cache behind a single mutex. SpamRuleFileAt first serves an entry checked
 * within the recheck interval. Otherwise it stats the file and reuses the entry when inode, size
 * and modification time are unchanged. If they changed, it reads the file outside the lock and
 * stores the result. Reading a word file also builds the pair index and the word index that the
 * scanners use. SpamExpression caches single patterns by their text.
 */
#include "antispam/spam_rule_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {

namespace {

// Past these the caches start afresh: rule files are few and named by administrators, so
// hitting a limit means the configuration changed a lot, not that the cache is too small.
constexpr std::size_t kMaxCachedFileBytes = 64 * 1024 * 1024;
// Both limits count entries. When either is reached, the whole cache is cleared, not trimmed.
constexpr std::size_t kMaxCachedFiles = 256;
constexpr std::size_t kMaxCachedExpressions = 512;

// The same path read as words and as expressions makes two separate entries; the defaulted
// comparison orders the map.
struct FileKey {
  std::string path;
  bool expressions = false;
  auto operator<=>(const FileKey&) const = default;
};

// checked is the last time the entry was matched against the file; inode, size and modified are
// what SameFile compares.
struct CachedFile {
  std::chrono::steady_clock::time_point checked;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  std::shared_ptr<const SpamRuleFile> file;
};

struct Cache {
  std::mutex lock;
  std::map<FileKey, CachedFile> files;
  // This is the sum of min(size, kMaxSpamRuleFile) over the cached files, kept in step where
  // entries are added or removed.
  std::size_t file_bytes = 0;
  std::map<std::string, std::shared_ptr<const platform::Regex>, std::less<>> expressions;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Returns null when the pattern does not compile.
std::shared_ptr<const platform::Regex> Compile(std::string_view pattern) {
  std::optional<platform::Regex> regex = platform::Regex::Compile(pattern, true);
  return regex ? std::make_shared<const platform::Regex>(std::move(*regex)) : nullptr;
}

// The caller must pass at least two bytes. For example, "ab" gives 0x61 << 8 | 0x62 = 24930.
std::uint32_t PairOf(std::string_view lowered) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(lowered[0])) << 8 |
         static_cast<unsigned char>(lowered[1]);
}

// Sorts the plain lines of a word file into the pair index.
void IndexPairs(SpamRuleFile& file) {
  // This is a counting sort. Each line increments counts[pair + 1], and the prefix sum then makes
  // counts[p] the start of pair p. The second pass uses counts as a write cursor. For example,
  // lines "ab", "ac" and "ab" give start 0 for "ab" and 2 for "ac".
  constexpr std::size_t kPairs = 65536;
  std::vector<std::uint32_t> counts(kPairs + 1, 0);
  std::vector<bool> indexed(file.patterns.size(), false);
  for (std::size_t i = 0; i < file.patterns.size(); ++i) {
    // Lines shorter than two bytes, or not plain, go to other_lines.
    indexed[i] = file.lowered[i].size() >= 2 && IsPlainSpamPattern(file.patterns[i]);
    if (indexed[i])
      ++counts[PairOf(file.lowered[i]) + 1];
    else
      file.other_lines.push_back(static_cast<std::uint32_t>(i));
  }
  // When no line is indexed, pair_start stays empty, and readers test for that.
  if (file.other_lines.size() == file.patterns.size()) return;
  for (std::size_t pair = 1; pair <= kPairs; ++pair) counts[pair] += counts[pair - 1];
  file.pair_start = counts;
  file.pair_lines.resize(counts[kPairs]);
  for (std::size_t i = 0; i < file.patterns.size(); ++i)
    if (indexed[i]) file.pair_lines[counts[PairOf(file.lowered[i])]++] = static_cast<std::uint32_t>(i);
}

// Sorts the lines of a word file into one-word lines and phrases.
void IndexWords(SpamRuleFile& file) {
  for (std::size_t i = 0; i < file.patterns.size(); ++i) {
    const std::string& lowered = file.lowered[i];
    // A line holding any separator is a phrase. Equal one-word lines share one map entry, and
    // longest_word caps the length of looked-up words.
    if (std::any_of(lowered.begin(), lowered.end(), IsWordSeparator)) {
      file.phrase_lines.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    file.word_lines[lowered].push_back(static_cast<std::uint32_t>(i));
    file.longest_word = std::max(file.longest_word, lowered.size());
  }
}

std::shared_ptr<const SpamRuleFile> ReadRuleFile(const std::string& path, std::size_t size,
                                                 bool expressions) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // The stat size, capped, sets the buffer. gcount shrinks it if the file has become shorter
  // since.
  std::string content(std::min(size, kMaxSpamRuleFile), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  auto file = std::make_shared<SpamRuleFile>();
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    // Word lines also lose angle brackets, commas, blanks and tabs; expression lines lose only
    // line ends.
    std::string pattern = Trim(line, expressions ? "\r\n" : "\r\n<>, \t");
    if (pattern.empty()) continue;
    // expressions stays index-aligned with patterns, with null for lines that fail to compile.
    if (expressions) file->expressions.push_back(Compile(pattern));
    file->lowered.push_back(ToLowerAscii(pattern));
    file->patterns.push_back(std::move(pattern));
  }
  if (!expressions) {
    IndexPairs(*file);
    IndexWords(*file);
  }
  return file;
}

bool SameFile(const CachedFile& cached, const struct stat& now) {
  return cached.inode == now.st_ino && cached.size == now.st_size &&
         cached.modified.tv_sec == now.st_mtim.tv_sec && cached.modified.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

bool IsPlainSpamPattern(std::string_view pattern) {
  return !pattern.empty() && pattern.front() != '0' &&
         pattern.find_first_of("*?") == std::string_view::npos && !StartsWithIgnoreCase(pattern, "{$w:");
}

std::shared_ptr<const SpamRuleFile> SpamRuleFileAt(const std::string& path, bool expressions,
                                                   std::chrono::steady_clock::duration recheck) {
  Cache& cache = TheCache();
  FileKey key{path, expressions};
  const auto checked = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(cache.lock);
    // Within the recheck interval the entry is served without a stat.
    if (auto found = cache.files.find(key); found != cache.files.end() && checked - found->second.checked < recheck)
      return found->second.file;
  }
  struct stat now {};
  // On a stat failure or a non-regular file, null is returned and any cached entry is left as it
  // is.
  if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return nullptr;
  {
    std::lock_guard guard(cache.lock);
    // An unchanged file only refreshes the check time.
    if (auto found = cache.files.find(key); found != cache.files.end() && SameFile(found->second, now)) {
      found->second.checked = checked;
      return found->second.file;
    }
  }
  // Read outside the lock: a large file must not hold up the other delivery workers.
  std::shared_ptr<const SpamRuleFile> file =
      ReadRuleFile(path, static_cast<std::size_t>(now.st_size), expressions);
  if (!file) return nullptr;
  const std::size_t bytes = std::min(static_cast<std::size_t>(now.st_size), kMaxSpamRuleFile);
  std::lock_guard guard(cache.lock);
  // The old size is clamped the same way as at insertion, so file_bytes stays exact.
  if (auto old = cache.files.find(key); old != cache.files.end()) {
    cache.file_bytes -= std::min(static_cast<std::size_t>(old->second.size), kMaxSpamRuleFile);
    cache.files.erase(old);
  }
  if (cache.file_bytes + bytes > kMaxCachedFileBytes || cache.files.size() >= kMaxCachedFiles) {
    cache.files.clear();
    cache.file_bytes = 0;
  }
  // Two callers that miss at the same time both read the file, and the later store replaces the
  // earlier one.
  cache.files[std::move(key)] = CachedFile{checked, now.st_ino, now.st_size, now.st_mtim, file};
  cache.file_bytes += bytes;
  return file;
}

std::shared_ptr<const platform::Regex> SpamExpression(std::string_view pattern) {
  Cache& cache = TheCache();
  {
    std::lock_guard guard(cache.lock);
    if (auto found = cache.expressions.find(pattern); found != cache.expressions.end()) return found->second;
  }
  std::shared_ptr<const platform::Regex> regex = Compile(pattern);
  std::lock_guard guard(cache.lock);
  // Null results are cached too. If another thread stored the pattern first, emplace keeps that
  // entry and this caller returns its own copy.
  if (cache.expressions.size() >= kMaxCachedExpressions) cache.expressions.clear();
  cache.expressions.emplace(std::string(pattern), regex);
  return regex;
}

}  // namespace fm
