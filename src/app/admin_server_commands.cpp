// ferrymail-admin commands that work on the running server through the remote-operation
// protocol (sessions, connections, lock-outs, journals), and the administrator password.

#include <cstdlib>
#include <sstream>

#include "admin/queue_control.h"
#include "admin/rocd_frame.h"
#include "admin/system_password.h"
#include "app/admin_commands.h"

namespace fm::admin {

// Connects at most once per run. remote_tried_ is set before connecting, so a missing local server
// is not tried again, and later calls return the same session or null. With --server it logs in as
// --user, or as "system" when no user is given, taking the password from FERRYMAIL_ADMIN_PASSWORD
// or else the first input line. Over the local socket no login is sent.
RemoteSession* AdminContext::Remote() {
  if (!remote_tried_) {
    remote_tried_ = true;
    if (!server_.empty()) {
      remote_ = RemoteSession::ConnectTcp(server_);
      const char* secret = std::getenv("FERRYMAIL_ADMIN_PASSWORD");
      remote_->Login(user_.empty() ? "system" : user_, secret != nullptr ? std::string(secret) : ReadSecretLine(in));
    } else {
      remote_ = RemoteSession::ConnectLocal(program_folder_);
    }
  }
  return remote_.get();
}

// For commands that only a running server can answer. ConnectTcp already throws when it fails, so
// null here means no local server answered.
RemoteSession& AdminContext::RequireRemote() {
  RemoteSession* remote = Remote();
  if (remote == nullptr) throw CommandError{"no server is running on " + program_folder_ + " (start it, or use --server)"};
  return *remote;
}

namespace {

// Request codes of the remote-operation protocol used by the commands below.
constexpr std::uint32_t kMonitorCode = 105;
constexpr std::uint32_t kTextCode = 109;
constexpr std::uint32_t kSettingsCode = 93;
constexpr std::uint32_t kServiceOperationCode = 103;
constexpr std::size_t kDefaultTailLines = 20;
// How many lines ListQueue may return when the tool reads the queue files itself.
constexpr std::size_t kMaxQueueLines = 10000;

// Asks for a monitor list by name, e.g. "blocked_ips:", and returns its text; the name also
// prefixes any error message.
std::string Monitor(AdminContext& context, const std::string& list) {
  return context.RequireRemote().RequestText(kMonitorCode, rocd::BodyWriter().Text(list).Take(), list);
}

// Prints a CR LF text as lines; "(none)" when empty.
void PrintLines(std::ostream& out, const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    // A trailing CR is removed so CR LF lines print cleanly; blank lines are skipped and do not
    // count against "(none)".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    out << line << "\n";
    any = true;
  }
  if (!any) out << "(none)\n";
}

void SystemPassword(AdminContext& context, const Args& args) {
  // Without --password the first input line is the password, which is also how --password-stdin
  // gets its value.
  std::string password = args.Has("password") ? args.Option("password") : ReadSecretLine(context.in);
  if (password.empty() || password.size() > kMaxSystemPassword)
    throw CommandError{"the administrator password must be 1 to 32 characters"};
  // The password is written to the program folder directly, so no running server is needed.
  if (!SetSystemPassword(context.ProgramFolder(), password))
    throw CommandError{"conf/system.dat could not be written"};
  context.out << "password of system set\n";
}

void Sessions(AdminContext& context, const Args&) { PrintLines(context.out, Monitor(context, "web_sessions:")); }
void Connections(AdminContext& context, const Args&) { PrintLines(context.out, Monitor(context, "conn_session:")); }
void Blocked(AdminContext& context, const Args&) { PrintLines(context.out, Monitor(context, "blocked_ips:")); }
void Locked(AdminContext& context, const Args&) { PrintLines(context.out, Monitor(context, "locked_accounts:")); }

void Unlock(AdminContext& context, const Args& args) {
  const std::string& key = args.words[0];
  // A traffic lock is named by the "{...}" identifier of its lock file and notice.
  const char* type = key.starts_with('{') ? "traffic" : key.find('/') != std::string::npos ? "account" : "ip";
  // The request is a set of CR LF header lines sent with the text code. RequestText is used only
  // to turn a non-OK status into an error, and its text is ignored.
  const std::string text = std::string("cmd: unlock\r\nlocktype: ") + type +
                           "\r\nlockid: " + key + "\r\n";
  context.RequireRemote().RequestText(kTextCode, text, "unlock " + key);
  context.out << key << " unlocked\n";
}

void JournalTail(AdminContext& context, const Args& args) {
  const std::string& number = args.words[0];
  const std::size_t lines = static_cast<std::size_t>(args.Number("lines").value_or(kDefaultTailLines));
  std::istringstream text(Monitor(context, "log:" + number));
  std::string line;
  // The journal comes newest first after its header line.
  for (std::size_t printed = 0; printed <= lines && std::getline(text, line); ++printed) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    context.out << line << "\n";
  }
}

// The queue lives in files: without a running server the tool reads and changes them itself.
void QueueList(AdminContext& context, const Args&) {
  // Remote() is tried here, not required: when no local server answers, the queue files are listed
  // instead.
  RemoteSession* remote = context.Remote();
  PrintLines(context.out, remote != nullptr ? Monitor(context, "queue:")
                                            : ListQueue(context.ProgramFolder(), kMaxQueueLines));
}

void QueueShow(AdminContext& context, const Args& args) {
  const std::string& id = args.words[0];
  if (context.Remote() != nullptr) {
    // The server's text is printed as it was sent, without PrintLines' CR handling or "(none)".
    context.out << Monitor(context, "queue:" + id);
    return;
  }
  std::string header;
  if (ShowQueued(context.ProgramFolder(), id, header) != QueueResult::kOk) throw CommandError{"no queued message " + id};
  context.out << header;
}

void QueueChange(AdminContext& context, const std::string& operation, const std::string& id) {
  if (RemoteSession* remote = context.Remote()) {
    rocd::BodyWriter body;
    body.Text("queue").Text(operation).Text(id);
    const RemoteSession::Answer answer = remote->Request(kServiceOperationCode, body.Data());
    // Any nonzero status counts as a failure here.
    if (answer.status != 0) throw CommandError{"queue " + operation + " " + id + ": " + StatusText(answer.status)};
  } else {
    // Only "retry" and "delete" reach this function, so any operation other than retry deletes.
    const QueueResult result = operation == "retry" ? RetryQueued(context.ProgramFolder(), id)
                                                    : DeleteQueued(context.ProgramFolder(), id);
    if (result != QueueResult::kOk) throw CommandError{"queue " + operation + " " + id + " failed"};
  }
}

void QueueRetry(AdminContext& context, const Args& args) {
  QueueChange(context, "retry", args.words[0]);
  context.out << args.words[0] << " queued for delivery now\n";
}

void QueueDelete(AdminContext& context, const Args& args) {
  QueueChange(context, "delete", args.words[0]);
  context.out << args.words[0] << " deleted\n";
}

}  // namespace

// Applies a setting in the running server (which also saves it); false when no server runs.
bool SetConfigLive(AdminContext& context, const std::string& key, const std::string& value) {
  RemoteSession* remote = context.Remote();
  if (remote == nullptr) return false;
  rocd::BodyWriter body;
  // The body is the number 1 followed by the key and the value. A refused setting throws inside
  // RequestText, so false only ever means that no server is running.
  body.Number(1).Text(key).Text(value);
  remote->RequestText(kSettingsCode, body.Data(), "config set " + key);
  return true;
}

const std::vector<AdminCommand>& ServerCommands() {
  // Commands with an empty verb are matched by their first word alone; "system password" takes no
  // positional words, so its value comes from --password or from the input.
  static const std::vector<AdminCommand> commands = {
      {"system", "password", "[--password PW | --password-stdin]",
       "Sets the password of the administrator \"system\" (read from the input when not given).", 0, 0,
       {"password"}, {"password-stdin"}, SystemPassword},
      {"sessions", "", "", "Lists the web sessions of the running server.", 0, 0, {}, {}, Sessions},
      {"connections", "", "", "Lists the open connections of the running server.", 0, 0, {}, {}, Connections},
      {"blocked", "", "", "Lists client addresses blocked after failed logins.", 0, 0, {}, {}, Blocked},
      {"locked", "", "", "Lists accounts locked out (USER/IP) after failed logins.", 0, 0, {}, {}, Locked},
      {"unlock", "", "USER/IP | IP | {LOCK-ID}",
       "Ends the lock-out of an account from an address, of an address, or a traffic lock.", 1, 1,
       {}, {}, Unlock},
      {"queue", "list", "", "Lists queued messages: ID, bytes, age in seconds, sender, recipients.", 0, 0, {}, {},
       QueueList},
      {"queue", "show", "ID", "Prints a queued message's envelope and header (ID as queue list shows it).", 1, 1,
       {}, {}, QueueShow},
      {"queue", "retry", "ID", "Sends a delayed message again now.", 1, 1, {}, {}, QueueRetry},
      {"queue", "delete", "ID", "Removes a queued message without a delivery report.", 1, 1, {}, {}, QueueDelete},
      {"journal", "tail", "NUMBER [--lines N]", "Prints the newest lines of a journal of the running server.", 1, 1,
       {"lines"}, {}, JournalTail},
  };
  return commands;
}

}  // namespace fm::admin
