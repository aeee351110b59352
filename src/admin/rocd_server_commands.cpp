// Requests about the server itself: 9 (no operation), 91 (read a named value), 93 (read
// or write a setting), 99 (feature switches), 101 (a service's state), 103 (operations on
// a service's connections), 105 (monitoring lists), 107 (versions).

#include <filesystem>

#include "admin/rocd_commands.h"
#include "admin/queue_control.h"
#include "admin/rocd_frame.h"
#include "admin/web_session.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "net/connection_monitor.h"
#include "security/security_manager.h"
#include "security/traffic_manager.h"

namespace fm::rocd {

namespace {

// Operation numbers for requests 93 and 99: 0 reads and 1 writes. Anything above 1 is malformed.
constexpr std::uint32_t kSettingWrite = 1;
constexpr std::string_view kJournalList = "log:";
constexpr std::string_view kQueueList = "queue:";
// Upper bound on the lines a whole-queue listing returns.
constexpr std::size_t kMaxQueueLines = 10000;

// Maps queue results to reply statuses; any result not listed becomes kFailed.
std::uint32_t StatusOf(QueueResult result) {
  switch (result) {
    case QueueResult::kOk: return kOk;
    case QueueResult::kInvalid: return kInvalid;
    case QueueResult::kNotFound: return kNotFound;
    default: return kFailed;
  }
}

// Only "retry" and "delete" are accepted. Both reply with the mapped status and no fields, and any
// other operation gives kInvalid.
Reply QueueOperation(Call& call, const std::string& operation, const std::string& id) {
  if (operation == "retry") return Reply{StatusOf(RetryQueued(call.context.ProgramFolder(), id)), {}};
  if (operation == "delete") return Reply{StatusOf(DeleteQueued(call.context.ProgramFolder(), id)), {}};
  return Fail(kInvalid);
}

// Messages waiting in the queue folders ("queue", "queue1", ...), counted by their ".eml" files.
int QueuedMessages(const std::string& program_folder) {
  int count = 0;
  std::error_code error;
  // Directory errors are swallowed: an unreadable folder contributes nothing rather than failing
  // the request.
  for (const auto& folder : std::filesystem::directory_iterator(program_folder, error)) {
    if (!folder.path().filename().string().starts_with("queue")) continue;
    std::error_code inner;
    for (const auto& file : std::filesystem::directory_iterator(folder.path(), inner))
      if (file.path().extension() == ".eml") ++count;
  }
  return count;
}

// Settings a front end may read without being the administrator: the ones that shape its
// pages. Everything else (paths, passwords of shares and certificates) stays private.
bool PublicSetting(std::string_view name) {
  // A non-administrator may read only settings whose names start with "webmail/" and the
  // password-level setting.
  return name.starts_with("webmail/") || name == "security/password_level";
}

struct Switch {
  std::string_view name;
  std::string_view key;
};
// Maps each switch name a client sends to its configuration key; "blocked_ips" is the one whose
// key does not follow the "<name>/enabled" pattern.
constexpr Switch kSwitches[] = {
    {"smtpd", "smtpd/enabled"},   {"pop3d", "pop3d/enabled"},     {"imap4d", "imap4d/enabled"},
    {"rocd", "rocd/enabled"},     {"log", "log/enabled"},         {"avd", "avd/enabled"},
    {"avs", "avs/enabled"},       {"rbls", "rbls/enabled"},       {"listd", "listd/enabled"},
    {"traffic", "traffic/enabled"}, {"blocked_ips", "system/ipblock"},
};

// The four names that have connections in the monitor and a "<name>/enabled" setting.
bool IsService(std::string_view name) {
  return name == "smtpd" || name == "pop3d" || name == "imap4d" || name == "rocd";
}

}  // namespace

Reply SwitchesCommand(Call& call) {
  std::uint32_t op = 0;
  std::string name;
  std::uint32_t value = 0;
  BodyReader reader(call.body);
  reader.Number(op).Text(name).Number(value);
  if (!reader.Complete() || op > kSettingWrite) return Fail(kMalformed);
  CConfig& config = call.context.Config();
  for (const Switch& entry : kSwitches) {
    if (entry.name != name) continue;
    // A write stores any nonzero value as 1, so the switch is always 0 or 1 afterwards.
    if (op == kSettingWrite) config.SetInt(entry.key, value != 0 ? 1 : 0, true);
    // Even a plain read of "log" brings the event log's enabled state in line with the
    // configuration.
    if (entry.key == "log/enabled") call.context.EventLog().SetEnabled(config.GetInt(entry.key) != 0);
    BodyWriter fields;
    fields.Number(static_cast<std::uint32_t>(config.GetInt(entry.key)));
    // The second field is the live connection count for services and 0 for the other switches.
    fields.Number(IsService(name) ? static_cast<std::uint32_t>(call.context.ConnectionMonitor()->Count(name)) : 0);
    return Success(fields.Take());
  }
  // "webmail" is known but not served here, so it gets kNotAvailable rather than kNotFound.
  return name == "webmail" ? Fail(kNotAvailable) : Fail(kNotFound);
}

Reply ServiceStateCommand(Call& call) {
  std::string service;
  BodyReader reader(call.body);
  reader.Text(service);
  if (!reader.Complete()) return Fail(kMalformed);
  if (service == "webmail") return Fail(kNotAvailable);
  if (!IsService(service)) return Fail(kNotFound);
  CConnectionMonitor& monitor = *call.context.ConnectionMonitor();
  BodyWriter fields;
  // Reply fields: the enabled setting, the connection count, then the connection list text.
  fields.Number(static_cast<std::uint32_t>(call.context.Config().GetInt(service + "/enabled")));
  fields.Number(static_cast<std::uint32_t>(monitor.Count(service))).Text(monitor.List(service));
  return Success(fields.Take());
}

Reply ServiceOperationCommand(Call& call) {
  std::string service;
  std::string operation;
  std::string argument;
  BodyReader reader(call.body);
  reader.Text(service).Text(operation).Text(argument);
  if (!reader.Complete()) return Fail(kMalformed);
  // "queue" is not a monitored service; its operations act on the queue folders.
  if (service == "queue") return QueueOperation(call, operation, argument);
  if (service == "webmail") return Fail(kNotAvailable);
  if (!IsService(service)) return Fail(kNotFound);
  CConnectionMonitor& monitor = *call.context.ConnectionMonitor();
  if (operation == "disconnect") {
    // The argument is a line of the connection list: "<ip>:<id>[+<user>]/<seconds>s".
    const auto colon = argument.rfind(':', argument.find('+'));
    const auto slash = argument.rfind('/');
    if (colon == std::string::npos) return Fail(kInvalid);
    // The key runs from after that colon up to the slash, or to the end when there is no slash
    // after the colon, so the example gives "17+ann".
    const std::string key = argument.substr(colon + 1, slash == std::string::npos || slash < colon ? std::string::npos
                                                                                                 : slash - colon - 1);
    monitor.Disconnect(argument.substr(0, colon), service, key);
  } else if (operation == "clear") {
    monitor.Clear(service);
  } else {
    return Fail(kInvalid);
  }
  return Success();
}

Reply NoopCommand(Call& /*call*/) { return Success(); }

Reply VersionCommand(Call& /*call*/) {
  BodyWriter fields;
  fields.Number(10071).Text("Ferrymail " FERRYMAIL_VERSION);
  return Success(fields.Take());
}

Reply ReadValueCommand(Call& call) {
  std::string name;
  BodyReader reader(call.body);
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  const CConfig& config = call.context.Config();
  std::string value;
  // The queue count is computed live from the folders and is checked before the permission test
  // below.
  if (name == "smtpsend/queuedmessages") {
    value = std::to_string(QueuedMessages(call.context.ProgramFolder()));
  } else if (call.identity.level != kLevelSystem && !PublicSetting(name)) {
    return Fail(kNoPermission);
  } else if (config.HasKey(name)) {
    value = config.GetString(name);
  } else {
    return Fail(kNotFound);
  }
  return Success(BodyWriter().Text(value).Take());
}

Reply SettingsCommand(Call& call) {
  std::uint32_t op = 0;
  std::string name;
  std::string value;
  BodyReader reader(call.body);
  reader.Number(op).Text(name).Text(value);
  if (!reader.Complete() || op > kSettingWrite) return Fail(kMalformed);
  CConfig& config = call.context.Config();
  if (!config.HasKey(name)) return Fail(kNotFound);
  // A write that SetString rejects gives kInvalid. Otherwise the reply echoes the value as stored
  // after any write.
  if (op == kSettingWrite && config.SetString(name, value, true) == 0) return Fail(kInvalid);
  return Success(BodyWriter().Text(config.GetString(name)).Take());
}

Reply MonitorCommand(Call& call) {
  std::string name;
  BodyReader reader(call.body);
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  std::string text;
  if (name == "conn_session:") {
    text = call.context.ConnectionMonitor()->List();
  } else if (name == "blocked_ips:") {
    text = call.context.Security()->ListBlockedAddresses();
  } else if (name == "locked_accounts:") {
    text = call.context.Security()->ListLockedAccounts();
  } else if (name == "web_sessions:") {
    text = call.sessions.List();
  } else if (name.starts_with(kJournalList)) {
    // "log:<journal number>": the journal's header and its lines, newest first.
    const std::string number = name.substr(kJournalList.size());
    // Only one or two digits are accepted, so stoi below cannot throw and gets a value from 0 to
    // 99.
    if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos)
      return Fail(kInvalid);
    text = call.context.EventLog().GetJournal(std::stoi(number));
  } else if (name == kQueueList) {
    text = ListQueue(call.context.ProgramFolder(), kMaxQueueLines);
  } else if (name.starts_with(kQueueList)) {
    const QueueResult result = ShowQueued(call.context.ProgramFolder(), name.substr(kQueueList.size()), text);
    if (result != QueueResult::kOk) return Fail(StatusOf(result));
  } else if (name == "traffic_session:") {
    text = call.context.Traffic()->DeliveryLimits().ListDestinations();
  } else if (name == "tconn_session:") {
    text = call.context.Traffic()->DeliveryLimits().ListBindAddresses();
  } else {
    return Fail(kNotFound);
  }
  return Success(BodyWriter().Text(text).Take());
}

}  // namespace fm::rocd
