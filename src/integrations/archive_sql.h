#pragma once
// The statements of the message archive that depend on the connected database: a date
// written the way its dialect reads it, the retention rules, and the search the admin tool
// runs. Every value that comes from a message or a setting is bound as a parameter; only
// dates and numbers this code formats itself are written into the text.
//
// Thread-safety: pure functions; any thread may call them.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/db_statement.h"

namespace fm {

enum class SqlDialect { kSqlite, kPostgres, kSqlServer, kMySql, kOther };

// The dialect of a driver's product name (SQL_DBMS_NAME: "SQLite", "PostgreSQL", ...).
SqlDialect DialectOf(std::string_view dbms_name);

// Local midnight of `day` (any time on that day) as an expression comparable with the
// archive's "mail_datetime" columns, which the database fills with CURRENT_TIMESTAMP: for
// SQLite that is UTC text, so the local time is converted; for PostgreSQL the column is a
// timestamp with time zone and the literal carries this machine's offset.
std::string DateExpression(SqlDialect dialect, std::time_t day);

// One line of "_archive_delete_history": "domain:days" or "user@domain:days".
struct RetentionRule {
  std::string user;  // empty for a domain rule
  std::string domain;
  int days = 0;  // 1 to 36500
};

// The rules of the list; lines that are malformed, or whose days are 0 or past 36500 once
// taken as an absolute value, are left out.
std::vector<RetentionRule> ParseRetentionRules(std::string_view text);

// The deletions of the rules at local time `now`: the owners of each rule, then the
// orphans older than the oldest cutoff. Empty without rules.
std::vector<DbStatement> RetentionStatements(const std::vector<RetentionRule>& rules, SqlDialect dialect,
                                             std::time_t now);

// One party of a message.
struct ArchiveOwner {
  std::string user;
  std::string domain;
  bool local = false;
};

// The inserts of the owner rows of message `identity` that do not exist yet: one statement
// for all of them where the dialect has table value constructors, else one per owner.
std::vector<DbStatement> OwnerStatements(SqlDialect dialect, const std::string& identity,
                                         const std::vector<ArchiveOwner>& owners);

// What the admin tool searches by; empty fields do not restrict. Dates are "YYYY-MM-DD",
// `until` inclusive.
struct ArchiveQuery {
  std::string owner;  // an address: the message belongs to it
  std::string sender;
  std::string subject;  // a part of the subject
  std::string since;
  std::string until;
  int limit = 100;
};

// The search statement; false with `error` set when a date is malformed.
bool ArchiveSearchStatement(const ArchiveQuery& query, SqlDialect dialect, DbStatement& out, std::string& error);

}  // namespace fm
