#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace fm::platform {
namespace {

// Generous for any sane rule against a mail-sized subject, small enough that a
// catastrophic pattern gives up in well under a second instead of holding a worker.
constexpr uint32_t kMatchLimit = 2'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kHeapLimitKib = 16 * 1024;

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The limits never change, so one context serves every thread (pcre2_match only reads it).
pcre2_match_context* LimitedContext() {
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> made(pcre2_match_context_create(nullptr));
    if (made) {
      pcre2_set_match_limit(made.get(), kMatchLimit);
      pcre2_set_depth_limit(made.get(), kDepthLimit);
      pcre2_set_heap_limit(made.get(), kHeapLimitKib);
    }
    return made;
  }();
  return context.get();
}

// Only "did it match" is ever asked, so one ovector pair is enough for any pattern
// (PCRE2 reports a match with too small an ovector as 0, which still means a match).
// Kept per thread so a search allocates nothing.
pcre2_match_data* ThreadMatchData() {
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

}  // namespace

ByteSet BytesOf(std::string_view text) {
  // Marking a plain table first keeps the loop free of the bitset's bit arithmetic.
  bool seen[256] = {};
  for (const char c : text) seen[static_cast<unsigned char>(c)] = true;
  ByteSet bytes;
  for (std::size_t i = 0; i < 256; ++i)
    if (seen[i]) bytes.set(i);
  return bytes;
}

Regex::Regex(pcre2_real_code_8* code) : code_(code) {
  // PCRE2 knows the code units a match can begin with when there is no single first one
  // (a class or an alternation at the start); it skips the other positions itself, but
  // one by one.
  const uint8_t* bitmap = nullptr;
  if (pcre2_pattern_info(code_, PCRE2_INFO_FIRSTBITMAP, &bitmap) != 0 || bitmap == nullptr) return;
  ByteSet starts;
  for (std::size_t i = 0; i < 256; ++i)
    if (bitmap[i / 8] & (1u << (i % 8))) starts.set(i);
  starts_ = starts;
}

std::optional<Regex> Regex::Compile(std::string_view pattern, bool caseless) {
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &error_offset, nullptr);
  if (code == nullptr) return std::nullopt;
  // A JIT failure (no JIT on this CPU, or a pattern too big for it) leaves the
  // interpreter in charge, which is slower but gives the same answers.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), starts_(std::exchange(other.starts_, std::nullopt)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
    starts_ = std::exchange(other.starts_, std::nullopt);
  }
  return *this;
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::Search(std::string_view subject) const {
  pcre2_match_data* data = ThreadMatchData();
  if (code_ == nullptr || data == nullptr) return false;
  // An empty view may carry a null pointer, which PCRE2 accepts only with length 0
  // from 10.40 on; point at a real empty string to be safe with any library.
  const char* start = subject.data() != nullptr ? subject.data() : "";
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(start), subject.size(), 0, 0, data, LimitedContext());
  return rc >= 0;
}

}  // namespace fm::platform
