#pragma once
// The parts of a message event's statements that belong to the message: the filter tokens
// that restrict a statement to some recipients, senders or subjects, the save action that
// copies the message file into a dated folder, and the "{$dbvar_...}" values read from the
// message, each computed only when a statement asks for it.
//
// Thread-safety: one object per event, on the raising thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/service_events.h"
#include "integrations/db_statement.h"

namespace fm {

class CMessageEventValues {
 public:
  CMessageEventValues(MessageEventKind kind, const MessageEventInfo& info);

  // Examines and removes the "dbfilter_rcpt", "dbfilter_sender", "dbfilter_senderrcpt"
  // and "dbfilter_subject" tokens of `statement`; false when the statement is skipped.
  bool PassesFilters(std::string& statement);
  // Performs and removes a "dbaction_savefolder" token: copies the message file into the
  // folder (with "#YYYY", "#MM" and "#DD" replaced by today's local date) and remembers the
  // copy's path and, when the statement wants it, the file's SHA-1.
  void SaveAction(std::string& statement);
  // The value of a placeholder, or none for names message events do not fill.
  std::optional<DbValue> Lookup(std::string_view name, std::string_view argument);

 private:
  const std::string& Message();
  const std::string& Subject();
  const std::string& Sender();
  std::string HashFile();

  MessageEventKind kind_;
  const MessageEventInfo& info_;
  std::optional<std::string> message_;
  std::optional<std::string> subject_;
  std::optional<std::string> sender_;
  std::string fullpath_;
  std::string hash_;
};

}  // namespace fm
