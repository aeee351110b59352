/*
 * Writes the archive's SQL for the connected dialect: date literals, the retention deletes, the
 * owner inserts and the admin search. Values from settings, messages and queries go into
 * DbStatement parameters; only dates formatted here, literal 0 or 1 and the clamped limit go into
 * the text. Dates are local midnights, written per dialect so they compare with columns filled by
 * CURRENT_TIMESTAMP. ParseRetentionRules turns the setting text into rules, and
 * RetentionStatements turns those rules into deletes.
 */
#include "integrations/archive_sql.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/text_util.h"

namespace fm {

namespace {

// The upper bound on a rule's days, which also keeps days times 86400 small.
constexpr int kMaxRetentionDays = 36500;

// The clock fields are set to zero, but tm_isdst still holds the value for the original instant.
std::tm LocalMidnight(std::time_t day) {
  std::tm local{};
  localtime_r(&day, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  return local;
}

std::string DateText(const std::tm& local) {
  char text[64];
  // The literal opens a quote it never closes; each caller closes it in its own form, such as "',
  // 'utc')" for SQLite.
  std::snprintf(text, sizeof text, "'%04d-%02d-%02d 00:00:00", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

// "YYYY-MM-DD" as a time on that local day; false when it is no such date.
bool ParseDay(std::string_view text, std::time_t& day) {
  int year = 0, month = 0, mday = 0;
  char rest = 0;
  const std::string copy(text);
  // Exactly three conversions must succeed; a fourth, the %c, means characters follow the date,
  // and the text is refused.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c", &year, &month, &mday, &rest) != 3) return false;
  if (year < 1900 || month < 1 || month > 12 || mday < 1 || mday > 31) return false;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = mday;
  local.tm_hour = 12;  // noon: a change of daylight saving time cannot move it to another day
  local.tm_isdst = -1;
  day = std::mktime(&local);
  // mktime moves an impossible day, such as day 31 of a 30-day month, into the next month, so a
  // tm_mday that changed means no such date.
  return day != -1 && local.tm_mday == mday;
}

// A LIKE pattern that finds `text` anywhere, with "!" escaping the wildcards in it.
std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : ToLowerAscii(text)) {
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  return pattern + "%";
}

}  // namespace

// Case-insensitive substring tests run in order and the first match wins; a name containing none
// of them gives kOther.
SqlDialect DialectOf(std::string_view dbms_name) {
  if (FindIgnoreCase(dbms_name, "sqlite") != std::string_view::npos) return SqlDialect::kSqlite;
  if (FindIgnoreCase(dbms_name, "postgres") != std::string_view::npos) return SqlDialect::kPostgres;
  if (FindIgnoreCase(dbms_name, "sql server") != std::string_view::npos) return SqlDialect::kSqlServer;
  if (FindIgnoreCase(dbms_name, "mysql") != std::string_view::npos ||
      FindIgnoreCase(dbms_name, "mariadb") != std::string_view::npos)
    return SqlDialect::kMySql;
  return SqlDialect::kOther;
}

std::string DateExpression(SqlDialect dialect, std::time_t day) {
  std::tm local = LocalMidnight(day);
  const std::string text = DateText(local);
  switch (dialect) {
    case SqlDialect::kSqlite:
      return "datetime(" + text + "', 'utc')";
    case SqlDialect::kPostgres: {
      // mktime is run again for midnight itself, so the offset is the one in effect at midnight,
      // which across a daylight saving change can differ from the offset at `day`.
      local.tm_isdst = -1;
      std::time_t midnight = std::mktime(&local);
      std::tm again{};
      localtime_r(&midnight, &again);
      // tm_gmtoff is in seconds. Example: -16200 gives 270 minutes, written as "-04:30".
      const int offset = static_cast<int>(std::labs(again.tm_gmtoff / 60) % (24 * 60));
      char zone[16];
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", again.tm_gmtoff < 0 ? '-' : '+', offset / 60, offset % 60);
      return "CAST(" + text + zone + "' AS TIMESTAMP WITH TIME ZONE)";
    }
    case SqlDialect::kSqlServer:
      // Style 120 reads the "yyyy-mm-dd hh:mi:ss" text that DateText writes.
      return "CONVERT( DATETIME, " + text + "', 120 )";
    case SqlDialect::kMySql:
      return "CAST(" + text + "' AS DATETIME)";
    case SqlDialect::kOther:
      break;
  }
  return "CAST(" + text + "' AS TIMESTAMP)";
}

std::vector<RetentionRule> ParseRetentionRules(std::string_view text) {
  std::vector<RetentionRule> rules;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimView(text.substr(start, end - start));
    start = end + 1;
    // The last colon splits, so the number is whatever follows it.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ToLowerAscii(TrimView(line.substr(0, colon)));
    const std::string_view number = TrimView(line.substr(colon + 1));
    // At most nine characters cannot overflow long, and a result past 36500 is dropped in the next
    // check.
    if (name.empty() || number.empty() || number.size() > 9) continue;
    const std::string digits(number);
    char* stop = nullptr;
    // The sign is dropped: "-30" counts as 30 days. A bare "+" gives 0 with stop still on the "+",
    // so it is refused.
    const long days = std::labs(std::strtol(digits.c_str(), &stop, 10));
    if (*stop != '\0' || days == 0 || days > kMaxRetentionDays) continue;
    RetentionRule rule;
    rule.days = static_cast<int>(days);
    const std::size_t at = name.rfind('@');
    rule.domain = at == std::string::npos ? name : name.substr(at + 1);
    if (at != std::string::npos) rule.user = name.substr(0, at);
    if (rule.domain.empty() || (at != std::string::npos && rule.user.empty())) continue;
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<DbStatement> RetentionStatements(const std::vector<RetentionRule>& rules, SqlDialect dialect,
                                             std::time_t now) {
  std::vector<DbStatement> statements;
  if (rules.empty()) return statements;
  int oldest = 0;
  for (const RetentionRule& rule : rules) {
    oldest = std::max(oldest, rule.days);
    // Only owner rows of local parties are removed by a rule; rows of outside parties wait for the
    // orphan sweep below.
    DbStatement owners{"DELETE FROM fms_archive_owner WHERE mail_domain = ? AND mail_datetime < " +
                           DateExpression(dialect, now - static_cast<std::time_t>(rule.days) * 86400) +
                           " AND is_localdomain = 1",
                       {rule.domain}};
    if (!rule.user.empty()) {
      owners.sql += " AND mail_user = ? ";
      owners.params.emplace_back(rule.user);
    }
    statements.push_back(std::move(owners));
  }
  // Both sweeps use the longest rule's cutoff, so no sweep removes anything younger than any rule
  // keeps.
  const std::string cutoff = DateExpression(dialect, now - static_cast<std::time_t>(oldest) * 86400);
  statements.push_back({"DELETE FROM fms_archive_owner WHERE fms_archive_owner.mail_datetime < " + cutoff +
                            " AND ( NOT EXISTS( SELECT mail_messageid FROM fms_archive WHERE "
                            "fms_archive.mail_messageid = fms_archive_owner.mail_messageid ))",
                        {}});
  // This runs after the per-rule deletes, so it sees messages that lost their last local owner; a
  // message keeps its row while any local owner row remains.
  statements.push_back({"DELETE FROM fms_archive WHERE fms_archive.mail_datetime < " + cutoff +
                            " AND mail_haslocaldomain = 1 AND (NOT EXISTS( SELECT mail_messageid FROM "
                            "fms_archive_owner WHERE fms_archive_owner.mail_messageid = fms_archive.mail_messageid "
                            "AND fms_archive_owner.is_localdomain = 1 ))",
                        {}});
  return statements;
}

std::vector<DbStatement> OwnerStatements(SqlDialect dialect, const std::string& identity,
                                         const std::vector<ArchiveOwner>& owners) {
  constexpr std::string_view kInsert =
      "INSERT INTO fms_archive_owner ( mail_messageid, mail_user, mail_domain, mail_datetime, is_localdomain ) ";
  std::vector<DbStatement> statements;
  if (owners.empty()) return statements;
  // One statement per message: identity is bound first and again in NOT EXISTS. Example: two
  // owners give the parameters identity, u1, d1, u2, d2, identity, in placeholder order.
  if (dialect == SqlDialect::kSqlite || dialect == SqlDialect::kPostgres) {
    // Both name the columns of a VALUES list column1, column2, ...
    DbStatement all{std::string(kInsert) + "SELECT ?, v.column1, v.column2, CURRENT_TIMESTAMP, v.column3 FROM ( VALUES ",
                    {identity}};
    for (std::size_t i = 0; i < owners.size(); ++i) {
      all.sql += i == 0 ? "( ?, ?, " : ", ( ?, ?, ";
      all.sql += owners[i].local ? "1 )" : "0 )";
      all.params.emplace_back(owners[i].user);
      all.params.emplace_back(owners[i].domain);
    }
    all.sql +=
        " ) AS v WHERE NOT EXISTS( SELECT o.owner_id FROM fms_archive_owner o WHERE o.mail_messageid = ? AND "
        "o.mail_user = v.column1 AND o.mail_domain = v.column2 )";
    all.params.emplace_back(identity);
    statements.push_back(std::move(all));
    return statements;
  }
  // Each statement binds its six values in placeholder order; NOT EXISTS makes storing the same
  // identity again add only new parties.
  for (const ArchiveOwner& owner : owners)
    statements.push_back({std::string(kInsert) + "SELECT ?, ?, ?, CURRENT_TIMESTAMP, " + (owner.local ? "1" : "0") +
                              " WHERE NOT EXISTS( SELECT fms_archive_owner.owner_id FROM fms_archive_owner WHERE "
                              "mail_messageid = ? AND mail_user = ? AND mail_domain = ? )",
                          {identity, owner.user, owner.domain, identity, owner.user, owner.domain}});
  return statements;
}

bool ArchiveSearchStatement(const ArchiveQuery& query, SqlDialect dialect, DbStatement& out, std::string& error) {
  // SQL Server takes the clamped limit through TOP, the others through LIMIT at the end.
  const int limit = std::clamp(query.limit, 1, 100000);
  // Clearing `out` keeps parameters of an earlier call out of this statement.
  out = {};
  out.sql = "SELECT ";
  if (dialect == SqlDialect::kSqlServer) out.sql += "TOP " + std::to_string(limit) + " ";
  out.sql +=
      "a.mail_messageid, a.mail_datetime, a.mail_sender, a.mail_subject, a.mail_size, a.is_spam "
      "FROM fms_archive a WHERE 1 = 1";
  if (!query.owner.empty()) {
    const std::string owner = ToLowerAscii(Trim(query.owner, " \t<>"));
    const std::size_t at = owner.rfind('@');
    out.sql +=
        " AND EXISTS( SELECT o.owner_id FROM fms_archive_owner o WHERE o.mail_messageid = a.mail_messageid "
        "AND o.mail_domain = ?";
    // An owner without "@" is a domain and matches every user of it.
    out.params.emplace_back(at == std::string::npos ? owner : owner.substr(at + 1));
    if (at != std::string::npos) {
      out.sql += " AND o.mail_user = ?";
      out.params.emplace_back(owner.substr(0, at));
    }
    out.sql += " )";
  }
  if (!query.sender.empty()) {
    out.sql += " AND LOWER(a.mail_sender) = ?";
    out.params.emplace_back(ToLowerAscii(Trim(query.sender, " \t<>")));
  }
  if (!query.subject.empty()) {
    out.sql += " AND LOWER(a.mail_subject) LIKE ? ESCAPE '!'";
    out.params.emplace_back(ContainsPattern(query.subject));
  }
  for (const auto& [text, name] : {std::pair{&query.since, "since"}, std::pair{&query.until, "until"}}) {
    if (text->empty()) continue;
    std::time_t day = 0;
    if (!ParseDay(*text, day)) {
      error = std::string("--") + name + " wants a date written YYYY-MM-DD";
      return false;
    }
    if (text == &query.since)
      out.sql += " AND a.mail_datetime >= " + DateExpression(dialect, day);
    else
      out.sql += " AND a.mail_datetime < " + DateExpression(dialect, day + 86400);
  }
  out.sql += " ORDER BY a.mail_datetime DESC";
  if (dialect != SqlDialect::kSqlServer) out.sql += " LIMIT " + std::to_string(limit);
  return true;
}

}  // namespace fm
