#pragma once
// The texts the spam rules search, and what is derived from them, worked out once per
// message instead of once per rule: a message meets dozens of rules and keyword lines,
// and each used to join the subject to the body, lower-case the text or split it into
// words again.
//
// Thread-safety: none; one instance serves one message on one thread.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "antispam/spam_message.h"
#include "platform/regex.h"

namespace fm {

enum class SpamText { kBody, kSubject, kHeaders, kSubjectBody };

// Texts up to this size have their words put in a set, so that a one-word line of a word
// file is a lookup instead of a search.
inline constexpr std::size_t kMaxWordSetText = 256 * 1024;

class SpamTexts {
 public:
  // Whether this cache was filled from `message` (it starts afresh for another one).
  bool IsFor(const SpamMessage& message) const { return message_ == &message; }
  void Reset(const SpamMessage& message);

  // The text as written: the body, the subject, the header block, or the subject, a blank
  // and the body.
  std::string_view Text(SpamText which);
  // The same lower-cased (ASCII, as the shared matcher folds case).
  std::string_view Lower(SpamText which);
  // The words of the lower-cased text (runs between word separators); empty for a text
  // above kMaxWordSetText.
  const std::unordered_set<std::string_view>& Words(SpamText which);
  // The byte values that occur in the text.
  const platform::ByteSet& Bytes(SpamText which);

 private:
  struct Derived {
    std::unique_ptr<std::string> lower;
    std::unique_ptr<std::unordered_set<std::string_view>> words;
    std::unique_ptr<platform::ByteSet> bytes;
  };
  Derived& Of(SpamText which) { return derived_[static_cast<std::size_t>(which)]; }

  const SpamMessage* message_ = nullptr;
  std::unique_ptr<std::string> subject_body_;
  std::array<Derived, 4> derived_;
};

}  // namespace fm
