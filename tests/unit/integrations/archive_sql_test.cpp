/*
 * Unit tests for the SQL the archive builds: parsing retention rules, writing a local-time day as
 * a literal in each SQL dialect, the deletions retention needs, and the search statement. Every
 * fixture test runs with TZ set to one fixed zone, so the midnight offsets in the expected strings
 * do not depend on the host.
 */
#include "integrations/archive_sql.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fm {
namespace {

class ArchiveSql : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library re-read TZ, since the conversions under test use local time.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    // Restores the process zone so later tests in the same binary are unaffected.
    unsetenv("TZ");
    tzset();
  }
  // 2026-07-15 10:00 UTC, summer time in Berlin (UTC+2)
  static constexpr std::time_t kJuly15 = 1784109600;
};

TEST_F(ArchiveSql, RetentionRules) {
  // Nine lines, three valid. A minus sign is dropped, spaces around the colon are trimmed, the
  // user is lowercased, and a line ending in LF alone still counts. Zero and 36501 days, a
  // non-numeric count, an empty domain and an empty user are rejected, so accepted days run from 1
  // to 36500.
  const std::vector<RetentionRule> rules =
      ParseRetentionRules("example.test:-30\r\nBoss@Example.test : 3650\r\nzero.test:0\r\nhuge.test:36501\r\n"
                          "bad line\r\nnumber.test:12x\r\n:5\r\n@example.test:5\r\nmax.test:36500\n");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].domain, "example.test");
  EXPECT_EQ(rules[0].user, "");
  EXPECT_EQ(rules[0].days, 30);
  EXPECT_EQ(rules[1].user, "boss");
  EXPECT_EQ(rules[1].domain, "example.test");
  EXPECT_EQ(rules[2].days, 36500);
}

TEST_F(ArchiveSql, DatesInEachDialect) {
  // Each dialect's literal for local midnight of the day kJuly15 falls on, though that moment is
  // 10:00 UTC. SQLite converts with the 'utc' modifier, PostgreSQL carries the +02:00 offset, and
  // the others take the local wall time.
  struct Case {
    SqlDialect dialect;
    const char* expression;
  } cases[] = {
      {SqlDialect::kSqlite, "datetime('2026-07-15 00:00:00', 'utc')"},
      {SqlDialect::kPostgres, "CAST('2026-07-15 00:00:00+02:00' AS TIMESTAMP WITH TIME ZONE)"},
      {SqlDialect::kSqlServer, "CONVERT( DATETIME, '2026-07-15 00:00:00', 120 )"},
      {SqlDialect::kMySql, "CAST('2026-07-15 00:00:00' AS DATETIME)"},
      {SqlDialect::kOther, "CAST('2026-07-15 00:00:00' AS TIMESTAMP)"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateExpression(c.dialect, kJuly15), c.expression);
  // DialectOf maps a driver's product name to its dialect.
  EXPECT_EQ(DialectOf("SQLite"), SqlDialect::kSqlite);
  EXPECT_EQ(DialectOf("PostgreSQL"), SqlDialect::kPostgres);
  EXPECT_EQ(DialectOf("Microsoft SQL Server"), SqlDialect::kSqlServer);
  EXPECT_EQ(DialectOf("MySQL"), SqlDialect::kMySql);
}

TEST_F(ArchiveSql, RetentionStatementsBindNamesAndUseTheOldestCutoffForOrphans) {
  // A 30-day domain rule and a 400-day user rule give four statements.
  const std::vector<DbStatement> statements =
      RetentionStatements(ParseRetentionRules("example.test:30\r\nbob@example.test:400\r\n"), SqlDialect::kSqlite,
                          kJuly15);
  ASSERT_EQ(statements.size(), 4u);
  // The domain rule deletes owner rows of local recipients older than midnight 30 days back, with
  // the domain bound rather than written into the SQL.
  EXPECT_EQ(statements[0].sql,
            "DELETE FROM fms_archive_owner WHERE mail_domain = ? AND mail_datetime < datetime('2026-06-15 00:00:00', "
            "'utc') AND is_localdomain = 1");
  EXPECT_EQ(statements[0].params, (std::vector<platform::OdbcValue>{"example.test"}));
  // The user rule's cutoff is 400 days back, and it binds the domain and then the user.
  EXPECT_NE(statements[1].sql.find("'2025-06-10 00:00:00'"), std::string::npos);
  EXPECT_TRUE(statements[1].sql.ends_with(" AND mail_user = ? "));
  EXPECT_EQ(statements[1].params, (std::vector<platform::OdbcValue>{"example.test", "bob"}));
  // The last two statements use the oldest cutoff of all the rules, here the 400-day one.
  EXPECT_NE(statements[2].sql.find("'2025-06-10 00:00:00'"), std::string::npos);
  EXPECT_NE(statements[3].sql.find("'2025-06-10 00:00:00'"), std::string::npos);
  // No rules give no statements.
  EXPECT_TRUE(RetentionStatements({}, SqlDialect::kSqlite, kJuly15).empty());
}

TEST_F(ArchiveSql, SearchBindsEveryValue) {
  ArchiveQuery query;
  query.owner = "<Bob@Example.test>";
  query.sender = "o'brien@example.test";
  query.subject = "50%_off!";
  query.since = "2026-07-01";
  query.until = "2026-07-15";
  DbStatement statement;
  std::string error;
  ASSERT_TRUE(ArchiveSearchStatement(query, SqlDialect::kPostgres, statement, error));
  // The owner is bound as domain then user, lowercased and stripped of brackets. The subject
  // becomes a LIKE pattern with '!' escaping '!', '%' and '_', wrapped in '%' at both ends.
  EXPECT_EQ(statement.params, (std::vector<platform::OdbcValue>{"example.test", "bob", "o'brien@example.test",
                                                                 "%50!%!_off!!%"}));
  EXPECT_NE(statement.sql.find(">= CAST('2026-07-01 00:00:00+02:00'"), std::string::npos);
  // The until day is inclusive, so the bound is strictly before the following day's midnight.
  EXPECT_NE(statement.sql.find("< CAST('2026-07-16 00:00:00+02:00'"), std::string::npos);
  // The sender with its quote exists only as a parameter, never as text in the SQL.
  EXPECT_EQ(statement.sql.find("brien"), std::string::npos);
  // A month out of range, a word, a day past the month's end and trailing text each make the call
  // fail.
  for (const char* bad : {"2026-13-01", "yesterday", "2026-02-30", "2026-07-01x"}) {
    query.since = bad;
    EXPECT_FALSE(ArchiveSearchStatement(query, SqlDialect::kSqlite, statement, error)) << bad;
  }
}

}  // namespace
}  // namespace fm
