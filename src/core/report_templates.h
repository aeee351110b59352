#pragma once
// The texts of every message the server writes on its own behalf (delivery reports, the
// quota notice, the blocked-attachment notice, confirmation requests, lock and login
// notices, mailing-list notices). Each has a built-in text and can be replaced by a file
// of the same name in conf/.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

enum class ReportTemplate : std::size_t {
  kFailure,
  kSuccess,
  kQuota,
  kAttachment,
  kConfirmNoSpam,
  kLock,
  kLoginNotification,
  kListConfirm,
  kListSuccess,
  kListRemove,
};
inline constexpr std::size_t kReportTemplateCount = 10;

// A replacement file larger than this is ignored in favour of the built-in text.
inline constexpr std::size_t kMaxTemplateFileBytes = 262144;

// The file name in conf/ ("failure_report.txt", ...).
const char* TemplateFileName(ReportTemplate which);
// The built-in text.
const char* BuiltinTemplateText(ReportTemplate which);

// Fills the "{$name}" fields of a template in one pass: `value(name)` gives a field's text,
// or nothing to leave the field as written; the scan then goes on after its "{$", so a real
// field inside it is still found. Text put in is never searched again, so a value (a header
// of the original message, say) cannot pull in other fields.
using TemplateField = std::function<std::optional<std::string>(std::string_view name)>;
std::string FillTemplateFields(std::string_view text, const TemplateField& value);

// Loads each template on its first request and keeps it for the life of the object.
// Thread-safe.
class CReportTemplates {
 public:
  explicit CReportTemplates(std::string conf_folder);

  // A copy of the template: conf/<file name> when it can be read and holds at most
  // kMaxTemplateFileBytes, else the built-in text.
  std::string Get(ReportTemplate which);

 private:
  std::string conf_folder_;
  std::mutex mutex_;
  std::array<std::optional<std::string>, kReportTemplateCount> slots_;
};

}  // namespace fm
