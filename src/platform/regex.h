#pragma once
// Regular expressions for the rule and filter lists: a thin owner of one compiled PCRE2
// pattern. Rules are written by administrators but matched against text from outside
// (addresses, headers, bodies), so matching is built to never fail hard or run away:
// subjects that are not valid UTF-8 are still searched (invalid sequences simply match
// nothing), and every search runs under a match, depth and heap limit; a search that
// hits a limit counts as "no match".

#include <bitset>
#include <optional>
#include <string_view>

struct pcre2_real_code_8;

namespace fm::platform {

// The byte values that occur in a text.
using ByteSet = std::bitset<256>;
ByteSet BytesOf(std::string_view text);

class Regex {
 public:
  // Compiles `pattern` as UTF-8 (the pattern itself must be valid UTF-8); `caseless`
  // folds case the Unicode way. JIT-compiled when the library supports it. Returns
  // nullopt for a pattern that does not compile.
  static std::optional<Regex> Compile(std::string_view pattern, bool caseless);

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Whether the pattern matches anywhere in `subject` (which may contain NULs and
  // invalid UTF-8). Safe to call from several threads at once on the same Regex.
  bool Search(std::string_view subject) const;

  // False when a subject made of the bytes `present` cannot match: the pattern has a known
  // set of bytes a match must begin with, and none of them occurs. A caller searching one
  // text with many patterns finds their misses without a scan each.
  bool MayMatchIn(const ByteSet& present) const { return !starts_ || (*starts_ & present).any(); }

 private:
  explicit Regex(pcre2_real_code_8* code);
  pcre2_real_code_8* code_ = nullptr;
  std::optional<ByteSet> starts_;  // the bytes a match must begin with, when known
};

}  // namespace fm::platform
