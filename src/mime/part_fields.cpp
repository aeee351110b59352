#include "mime/part_fields.h"

#include <array>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mime_structure.h"

namespace fm {
namespace {

constexpr std::array<std::string_view, 5> kContentFields = {
    "Content-Type", "Content-ID", "Content-Description", "Content-Transfer-Encoding", "Content-Disposition"};
// X-Originating-Sender is where this server records the envelope sender (ENVELOPE sender).
constexpr std::array<std::string_view, 11> kMessageFields = {
    "Date", "Subject", "From",        "Sender",    "X-Originating-Sender", "Reply-To", "To",
    "Cc",   "Bcc",     "In-Reply-To", "Message-ID"};

bool Listed(std::string_view name, const auto& names) {
  for (std::string_view listed : names)
    if (EqualsIgnoreCase(name, listed)) return true;
  return false;
}

}  // namespace

bool KeepsEveryField(std::string_view name, PartKind kind) {
  return Listed(name, kContentFields) || (kind == PartKind::kMessage && Listed(name, kMessageFields));
}

std::string PartFields(std::string_view header, PartKind kind) {
  std::string kept(header);
  bool received_kept = kind != PartKind::kMessage;
  RemoveHeaderIf(kept, [&](std::string_view name) {
    if (KeepsEveryField(name, kind)) return false;
    if (!received_kept && EqualsIgnoreCase(name, "Received")) {
      received_kept = true;
      return false;
    }
    return true;
  });
  // A header cut off without its empty line still ends as a header block does.
  if (!kept.empty() && kept.back() != '\n') kept += "\r\n";
  if (MimeBodyStart(kept, 0, kept.size()) == std::string::npos) kept += "\r\n";
  return kept;
}

}  // namespace fm
