/*
 * Turns server events into the placeholder values of the administrator's SQL hooks and queues the
 * filled statements on one background worker. Each event method builds a name-to-value map, or a
 * CMessageEventValues for message events, wraps it in a lookup and passes it to Raise. Raise asks
 * Statements for the event's switch, statement list and connection string, fills each statement
 * with FillDbStatement and pushes it. The worker reads "dbconnector/conn" through a closure each
 * time it connects, so a changed setting reaches it without rebuilding this object.
 */
#include "integrations/db_connector.h"

#include <map>

#include "core/config.h"
#include "core/event_log.h"
#include "integrations/db_message_event.h"

namespace fm {

namespace {

using Values = std::map<std::string, DbValue, std::less<>>;

// Text values are bound or quoted as strings. Number values are marked so FillDbStatement binds
// them as integers when they stand outside quotes.
DbValue Text(std::string_view text) { return DbValue{std::string(text), false}; }
DbValue Number(long long number) { return DbValue{std::to_string(number), true}; }

// An address split at its last "@": the user part and the domain part.
std::pair<std::string_view, std::string_view> SplitAddress(std::string_view address) {
  // The split uses rfind, so "a@b@host" gives "a@b" and "host". An address without "@" is all user
  // part, with an empty domain.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {address, {}};
  return {address.substr(0, at), address.substr(at + 1)};
}

// The lookup owns the moved map and ignores the argument. A name missing from the map yields no
// value, which leaves that token in the statement as written.
DbValueLookup FromMap(Values values) {
  return [values = std::move(values)](std::string_view name, std::string_view) -> std::optional<DbValue> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The placeholders of an account record. The password placeholders stay empty: a
// password never leaves the server, not even as an unsalted MD5.
void AddUser(Values& values, const UserEventRecord& user) {
  values["dbvar_domain"] = Text(user.domain);
  values["dbvar_user"] = Text(user.user);
  values["dbvar_firstname"] = Text(user.firstname);
  values["dbvar_lastname"] = Text(user.lastname);
  values["dbvar_plain_password"] = Text("");
  values["dbvar_md5password"] = Text("");
  // The address is rebuilt from the record, so when Login finds an account, its record replaces
  // the typed address.
  values["dbvar_email"] = Text(std::string(user.user) + "@" + std::string(user.domain));
  values["dbvar_isenabled"] = Number(user.isenabled);
  values["dbvar_maxmessagesize"] = Number(user.maxmessagesize);
  values["dbvar_maxmbxsize"] = Number(user.maxmbxsize);
  values["dbvar_isalias"] = Number(user.isalias);
  values["dbvar_flags"] = Number(user.flags);
  values["dbvar_isadmin"] = Number((user.flags & 0x1) != 0 ? 1 : 0);
  values["dbvar_changepassword_enabled"] = Number((user.flags & 0x4) != 0 ? 1 : 0);
  // The four access values are inverted and are 1 when their bit is clear. For example, flags 0x28
  // gives accessweb 0, accesssmtp 0, accesspop3 1 and accessimap4 1.
  values["dbvar_accessweb_enabled"] = Number((user.flags & 0x20) != 0 ? 0 : 1);
  values["dbvar_accesssmtp_enabled"] = Number((user.flags & 0x8) != 0 ? 0 : 1);
  values["dbvar_accesspop3_enabled"] = Number((user.flags & 0x10) != 0 ? 0 : 1);
  values["dbvar_accessimap4_enabled"] = Number((user.flags & 0x80) != 0 ? 0 : 1);
}

// kChanged, and any value outside the enum, falls through to `changed`.
const char* EventName(RecordChange change, const char* added, const char* deleted, const char* changed) {
  switch (change) {
    case RecordChange::kAdded:
      return added;
    case RecordChange::kDeleted:
      return deleted;
    case RecordChange::kChanged:
      break;
  }
  return changed;
}

const char* MessageEventName(MessageEventKind kind) {
  switch (kind) {
    case MessageEventKind::kAccepted:
      return "msgall";
    case MessageEventKind::kStored:
      return "msgarrive";
    case MessageEventKind::kRelayed:
      return "msgrelay";
    case MessageEventKind::kLocalError:
      return "msglocalerror";
    case MessageEventKind::kRelayError:
      break;
  }
  return "msgrelayerror";
}

}  // namespace

// `log` is captured by reference in the report closure, so it must outlive the worker.
CDBConnector::CDBConnector(const CConfig& config, CEventLog& log, DbUserLookup find_user, CDbWorker::Options options)
    : config_(config), find_user_(std::move(find_user)) {
  worker_ = std::make_unique<CDbWorker>([this] { return config_.GetString("dbconnector/conn"); },
                                        [&log](const std::string& line) { log.ReportError("%s", line.c_str()); },
                                        options);
}

// The three checks run in this order and stop at the first setting that is off or empty. `mysql`
// is written only when all three pass, so callers must initialise it.
std::vector<std::string> CDBConnector::Statements(std::string_view event, bool& mysql) const {
  const std::string name(event);
  if (config_.GetInt("dbconnector/" + name + "/enabled") == 0) return {};
  const std::string list = config_.GetString("_dbconnector_" + name + "_sql");
  if (list.empty()) return {};
  const std::string connection = config_.GetString("dbconnector/conn");
  if (connection.empty()) return {};
  mysql = IsMySqlConnection(connection);
  return SplitDbStatements(list);
}

void CDBConnector::Raise(std::string_view event, const DbValueLookup& lookup) {
  bool mysql = false;
  // Every statement is filled with the same lookup and pushed on its own. Push drops a statement
  // rather than wait when the queue is full.
  for (const std::string& statement : Statements(event, mysql)) worker_->Push(FillDbStatement(statement, lookup, mysql));
}

void CDBConnector::Login(std::string_view event, std::string_view user, std::string_view ip,
                         std::string_view service) {
  // The switch is tested before the account lookup, so a disabled event costs no lookup.
  if (config_.GetInt("dbconnector/" + std::string(event) + "/enabled") == 0) return;
  auto [name, domain] = SplitAddress(user);
  // A name that is no account (a failed login) still fills every account placeholder, so
  // that a statement using one of them unquoted stays a statement.
  Values values;
  UserEventRecord named;
  named.domain = domain;
  named.user = name;
  AddUser(values, named);
  // The address is replaced by the name exactly as typed, so a name without "@" keeps its own text
  // instead of becoming "name@".
  values["dbvar_email"] = Text(user);
  if (find_user_) find_user_(user, [&values](const UserEventRecord& record) { AddUser(values, record); });
  values["dbvar_ipaddr"] = Text(ip);
  values["dbvar_conntype"] = Text(service);
  Raise(event, FromMap(std::move(values)));
}

void CDBConnector::LoginSucceeded(std::string_view user, std::string_view ip, std::string_view service) {
  Login("userlogin", user, ip, service);
}

void CDBConnector::LoginFailed(std::string_view user, std::string_view ip, std::string_view service) {
  Login("userloginerror", user, ip, service);
}

void CDBConnector::ConnectionFinished(std::string_view ip, std::string_view user, long long bytes,
                                      std::string_view service) {
  auto [name, domain] = SplitAddress(user);
  Raise("tcpconn", FromMap({{"dbvar_domain", Text(domain)},
                            {"dbvar_user", Text(name)},
                            {"dbvar_email", Text(user)},
                            {"dbvar_ipaddr", Text(ip)},
                            {"dbvar_size", Number(bytes)},
                            {"dbvar_conntype", Text(service)}}));
}

void CDBConnector::DomainChanged(RecordChange change, const DomainEventRecord& domain, std::string_view old_name) {
  Values values{{"dbvar_domain", Text(domain.name)},
                {"dbvar_isenabled", Number(domain.isenabled)},
                {"dbvar_maxusers", Number(domain.maxusers)},
                {"dbvar_maxmessagesize", Number(domain.maxmessagesize)},
                {"dbvar_maxmbxsize", Number(domain.maxmbxsize)},
                {"dbvar_isalias", Number(domain.isalias)},
                {"dbvar_flags", Number(domain.flags)},
                {"dbvar_option", Text(domain.option)}};
  // Only an update fills the old name. For add and delete, a {$dbvar_oldname} token stays in the
  // statement unchanged.
  if (change == RecordChange::kChanged) values["dbvar_oldname"] = Text(old_name);
  Raise(EventName(change, "domainadd", "domaindel", "domainupd"), FromMap(std::move(values)));
}

void CDBConnector::UserChanged(RecordChange change, const UserEventRecord& user, std::string_view old_name) {
  Values values;
  AddUser(values, user);
  if (change == RecordChange::kChanged) values["dbvar_oldname"] = Text(old_name);
  Raise(EventName(change, "useradd", "userdel", "userupd"), FromMap(std::move(values)));
}

bool CDBConnector::WantsMessageEvent(MessageEventKind kind) const {
  const std::string name = MessageEventName(kind);
  // This checks only the switch and the connection string; MessageEvent later finds an empty
  // statement list on its own.
  return config_.GetInt("dbconnector/" + name + "/enabled") != 0 && !config_.GetString("dbconnector/conn").empty();
}

void CDBConnector::MessageEvent(MessageEventKind kind, const MessageEventInfo& info) {
  bool mysql = false;
  const std::vector<std::string> statements = Statements(MessageEventName(kind), mysql);
  if (statements.empty()) return;
  CMessageEventValues values(kind, info);
  const DbValueLookup lookup = [&values](std::string_view name, std::string_view argument) {
    return values.Lookup(name, argument);
  };
  // Each statement is copied because PassesFilters and SaveAction erase their tokens from it.
  // Filters run first, so a skipped statement saves no copy. The save action runs before filling,
  // so {$dbvar_fullpath} and {$dbvar_messagehash} see its results.
  for (std::string statement : statements) {
    if (!values.PassesFilters(statement)) continue;
    values.SaveAction(statement);
    worker_->Push(FillDbStatement(statement, lookup, mysql));
  }
}

}  // namespace fm
