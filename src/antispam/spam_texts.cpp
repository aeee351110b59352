/*
 * Lazily builds and caches, per message, the texts the spam rules search, with their lower-cased
 * copies and byte sets. Reset drops every cached piece and must come before Text, Lower or Bytes,
 * which read through the stored message pointer, so the message must outlive its use here.
 */
#include "antispam/spam_texts.h"

#include "core/text_util.h"

namespace fm {

void SpamTexts::Reset(const SpamMessage& message) {
  message_ = &message;
  subject_body_.reset();
  // Clears all four slots so nothing derived from an earlier message survives into the next one.
  derived_ = {};
}

std::string_view SpamTexts::Text(SpamText which) {
  switch (which) {
    case SpamText::kBody: return message_->body;
    case SpamText::kSubject: return message_->subject;
    case SpamText::kHeaders: return message_->header;
    case SpamText::kSubjectBody:
      if (!subject_body_) subject_body_ = std::make_unique<std::string>(message_->subject + " " + message_->body);
      return *subject_body_;
  }
  return {};
}

std::string_view SpamTexts::Lower(SpamText which) {
  Derived& derived = Of(which);
  if (!derived.lower) derived.lower = std::make_unique<std::string>(ToLowerAscii(Text(which)));
  return *derived.lower;
}

const platform::ByteSet& SpamTexts::Bytes(SpamText which) {
  Derived& derived = Of(which);
  if (!derived.bytes) derived.bytes = std::make_unique<platform::ByteSet>(platform::BytesOf(Text(which)));
  return *derived.bytes;
}

}  // namespace fm
