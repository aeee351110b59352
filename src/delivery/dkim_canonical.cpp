#include "delivery/dkim_canonical.h"

#include <algorithm>
#include <utility>

#include "core/text_util.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

// Output is handed on once it reaches this size, so that a body of many megabytes of
// empty lines followed by text never builds one huge piece.
constexpr std::size_t kSinkPiece = 65536;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The header with every bare LF made CR LF, as the transmitter sends it.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderField(std::string_view field, DkimCanon canon) {
  if (canon == DkimCanon::kSimple) return std::string(field);
  const std::size_t colon = field.find(':');
  std::string out = ToLowerAscii(TrimRightView(field.substr(0, colon), " \t\r\n"));
  out.push_back(':');
  if (colon != std::string_view::npos) {
    const std::string_view value = field.substr(colon + 1);
    bool blank = false;
    bool started = false;  // blanks in front of the value go
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      // Unfolding: the line breaks go, the blank that begins each continuation stays.
      if (c == '\n' || (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')) continue;
      if (IsBlank(c)) {
        blank = true;
        continue;
      }
      if (blank && started) out.push_back(' ');
      blank = false;
      started = true;
      out.push_back(c);
    }
  }
  out += "\r\n";
  return out;
}

DkimSignedHeaders SelectSignedHeaders(std::string_view header, DkimCanon canon) {
  const std::string text = WithCrLf(header);
  struct Field {
    std::size_t start;
    std::size_t end;
    std::size_t name;  // index in kDkimSignedFields
  };
  std::vector<Field> fields;
  for (std::size_t name = 0; name < kDkimSignedFields.size(); ++name) {
    std::string value;
    std::size_t start = 0;
    std::size_t end = 0;
    for (std::size_t from = 0; GetHeader(text, kDkimSignedFields[name], value, &start, &end, from);
         from = end)
      fields.push_back({start, end, name});
  }
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.start < b.start; });

  // The fields of each name, top to bottom; hashing takes them from the back.
  std::array<std::vector<const Field*>, kDkimSignedFields.size()> unused;
  for (const Field& field : fields) unused[field.name].push_back(&field);

  DkimSignedHeaders signed_headers;
  for (const Field& field : fields) {
    signed_headers.names.emplace_back(kDkimSignedFields[field.name]);
    const Field* taken = unused[field.name].back();
    unused[field.name].pop_back();
    signed_headers.hash_input +=
        CanonicalHeaderField(std::string_view(text).substr(taken->start, taken->end - taken->start), canon);
  }
  return signed_headers;
}

DkimBodyCanonicalizer::DkimBodyCanonicalizer(DkimCanon canon, Sink sink)
    : canon_(canon), sink_(std::move(sink)) {}

void DkimBodyCanonicalizer::Add(std::string_view data) {
  for (const char c : data) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        LineEnd();
        continue;
      }
      Text('\r');  // a CR on its own is part of the line
    }
    if (c == '\r') {
      after_cr_ = true;
    } else if (c == '\n') {
      LineEnd();  // a bare LF: the transmitter sends it as CR LF
    } else {
      Text(c);
    }
  }
  Flush();
}

void DkimBodyCanonicalizer::Finish() {
  // The transmitter completes a CR that ends the message to a line break.
  if (after_cr_) LineEnd();
  after_cr_ = false;
  // Empty lines at the end do not count; the last line with text always gets its break
  // (simple: even when there is none, as its canonical body is one line break).
  if (canon_ == DkimCanon::kSimple || any_text_) out_ += "\r\n";
  pending_breaks_ = 0;
  Flush();
}

void DkimBodyCanonicalizer::LineEnd() {
  ++pending_breaks_;
  pending_blank_ = false;  // relaxed: blanks at the end of a line go
}

void DkimBodyCanonicalizer::Text(char c) {
  if (canon_ == DkimCanon::kRelaxed && IsBlank(c)) {
    pending_blank_ = true;
    return;
  }
  for (; pending_breaks_ > 0; --pending_breaks_) {
    out_ += "\r\n";
    if (out_.size() >= kSinkPiece) Flush();
  }
  if (pending_blank_) out_.push_back(' ');
  pending_blank_ = false;
  out_.push_back(c);
  any_text_ = true;
}

void DkimBodyCanonicalizer::Flush() {
  if (out_.empty()) return;
  sink_(out_);
  out_.clear();
}

}  // namespace fm
