#pragma once
// The texts the spam rules search, and what is derived from them, worked out once per
// message instead of once per rule: a message meets dozens of rules and keyword lines,
// and each used to join the subject to the body or lower-case the text again.
//
// Thread-safety: none; one instance serves one message on one thread.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "antispam/spam_message.h"
#include "platform/regex.h"

namespace fm {

enum class SpamText { kBody, kSubject, kHeaders, kSubjectBody };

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
  // The byte values that occur in the text.
  const platform::ByteSet& Bytes(SpamText which);

 private:
  struct Derived {
    std::unique_ptr<std::string> lower;
    std::unique_ptr<platform::ByteSet> bytes;
  };
  Derived& Of(SpamText which) { return derived_[static_cast<std::size_t>(which)]; }

  const SpamMessage* message_ = nullptr;
  std::unique_ptr<std::string> subject_body_;
  std::array<Derived, 4> derived_;
};

}  // namespace fm
