#include "integrations/db_connector.h"

#include <map>

#include "core/config.h"
#include "core/event_log.h"

namespace fm {

namespace {

DbValue Text(std::string_view text) { return DbValue{std::string(text), false}; }
DbValue Number(long long number) { return DbValue{std::to_string(number), true}; }

// An address split at its last "@": the user part and the domain part.
std::pair<std::string_view, std::string_view> SplitAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {address, {}};
  return {address.substr(0, at), address.substr(at + 1)};
}

DbValueLookup FromMap(std::map<std::string, DbValue, std::less<>> values) {
  return [values = std::move(values)](std::string_view name, std::string_view) -> std::optional<DbValue> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

CDBConnector::CDBConnector(const CConfig& config, CEventLog& log, CDbWorker::Options options) : config_(config) {
  worker_ = std::make_unique<CDbWorker>([this] { return config_.GetString("dbconnector/conn"); },
                                        [&log](const std::string& line) { log.ReportError("%s", line.c_str()); },
                                        options);
}

void CDBConnector::Raise(std::string_view event, const DbValueLookup& lookup) {
  const std::string name(event);
  if (config_.GetInt("dbconnector/" + name + "/enabled") == 0) return;
  const std::string list = config_.GetString("_dbconnector_" + name + "_sql");
  if (list.empty()) return;
  const std::string connection = config_.GetString("dbconnector/conn");
  if (connection.empty()) return;
  const bool mysql = IsMySqlConnection(connection);
  for (const std::string& statement : SplitDbStatements(list))
    worker_->Push(FillDbStatement(statement, lookup, mysql));
}

void CDBConnector::Login(std::string_view event, std::string_view user, std::string_view ip,
                         std::string_view service) {
  auto [name, domain] = SplitAddress(user);
  Raise(event, FromMap({{"dbvar_domain", Text(domain)},
                        {"dbvar_user", Text(name)},
                        {"dbvar_email", Text(user)},
                        {"dbvar_ipaddr", Text(ip)},
                        {"dbvar_conntype", Text(service)}}));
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

}  // namespace fm
