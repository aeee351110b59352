// Rule patterns come from administrators, but the text they are matched against comes
// from anyone who connects, and lists get edited by hand into odd shapes; no pattern,
// list or text may crash or stall a matcher. Input: pattern, a NUL, then text (no NUL
// means the whole input is the pattern and the text is empty).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ip_list.h"
#include "core/pattern_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  for (bool match_case : {false, true}) {
    for (int mode = 0; mode <= 9; ++mode) (void)fm::MatchPattern(mode, pattern, text, match_case);
    const bool plain = fm::WildcardMatch(pattern, text, match_case);
    // Mode 1 differs from the plain matcher only by the switched-off rule.
    if (!pattern.empty() && pattern.front() != '0' && plain != fm::MatchExact(pattern, text, match_case)) std::abort();
    // The negating modes are exact complements wherever the rule is switched on.
    if (!pattern.empty() && pattern.front() != '0') {
      if (fm::MatchPattern(3, pattern, text, match_case) == fm::MatchContains(pattern, text, match_case)) std::abort();
      if (fm::MatchPattern(8, pattern, text, match_case) == plain) std::abort();
    }
  }
  (void)fm::MatchAnyPattern(pattern, text);
  for (bool cidr : {false, true}) {
    const int result = fm::MatchIPList(text, pattern, cidr);
    if (result != 0 && result != 1) std::abort();
  }
  return 0;
}
