#include "integrations/db_statement.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

DbValueLookup Values() {
  return [](std::string_view name, std::string_view argument) -> std::optional<DbValue> {
    if (name == "dbvar_user") return DbValue{"o'brien\\x;--", false};
    if (name == "dbvar_size") return DbValue{"4096", true};
    if (name == "dbvar_empty") return DbValue{"", false};
    if (name == "dbvar_subject") return DbValue{std::string(argument.empty() ? "whole" : argument), false};
    return std::nullopt;
  };
}

TEST(DbStatement, SplitsAndTrims) {
  EXPECT_EQ(SplitDbStatements("INSERT INTO t VALUES(1);; \t ;\r\n UPDATE t SET a=2 ;"),
            (std::vector<std::string>{"INSERT INTO t VALUES(1)", "UPDATE t SET a=2"}));
  EXPECT_TRUE(SplitDbStatements(" ;\r\n; ").empty());
}

TEST(DbStatement, MySqlModeFromBracedDriver) {
  struct Case {
    const char* connection;
    bool mysql;
  } cases[] = {
      {"Driver={MySQL ODBC 8.0 Driver};Server=x", true},
      {"Driver={ mysql };Server=x", true},
      {"Driver=MySQL;Server=x", false},
      {"Driver={PostgreSQL Unicode};Server=x", false},
      {"Driver=SQLite3;Database=/tmp/a.db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMySqlConnection(c.connection), c.mysql) << c.connection;
}

TEST(DbStatement, ValuesAreBoundOrQuotedInsideTheirLiteral) {
  struct Case {
    const char* statement;
    bool mysql;
    DbStatement expected;
  } cases[] = {
      // alone between quotes: the quotes give way to a parameter; a number outside quotes
      // is one too, bound as an integer
      {"INSERT INTO t VALUES('{$dbvar_user}', {$dbvar_size})", false,
       {"INSERT INTO t VALUES(?, ?)", {"o'brien\\x;--", "4096"}, 0b10}},
      {"SELECT {$dbvar_size} + {$dbvar_size}, 'size {$dbvar_size}', '{$dbvar_size}'", false,
       {"SELECT ? + ?, 'size 4096', '4096'", {"4096", "4096"}, 0b11}},
      // outside any quotes: a parameter too, never raw text
      {"SELECT {$dbvar_user}", false, {"SELECT ?", {"o'brien\\x;--"}}},
      // inside a longer literal: substituted with quotes doubled, so it stays in it
      {"INSERT INTO t VALUES('by {$dbvar_user}!')", false, {"INSERT INTO t VALUES('by o''brien\\x;--!')", {}}},
      {"INSERT INTO t VALUES('by {$dbvar_user}!')", true, {"INSERT INTO t VALUES('by o''brien\\\\x;--!')", {}}},
      // escaped quotes before the token keep the literal open
      {"SELECT 'it''s {$dbvar_user}'", false, {"SELECT 'it''s o''brien\\x;--'", {}}},
      // argument passed through; unknown tokens stay as written
      {"SELECT '{$dbvar_subject: 20 }', '{$dbvar_other}'", false, {"SELECT ?, '{$dbvar_other}'", {"20"}}},
      {"SELECT '{$dbvar_user", false, {"SELECT '{$dbvar_user", {}}},
      // a value written into the literal, even an empty one, means the next is not alone
      {"SELECT '{$dbvar_empty}{$dbvar_user}'", false, {"SELECT 'o''brien\\x;--'", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(FillDbStatement(c.statement, Values(), c.mysql), c.expected) << c.statement;
}

TEST(DbStatement, QuotingDoublesAtMost500Backslashes) {
  std::string many(600, '\\');
  EXPECT_EQ(QuoteDbText(many, true).size(), 1100u);
  EXPECT_EQ(QuoteDbText(many, false), many);
}

TEST(DbStatement, TakesTokensOfOneKind) {
  std::string statement = "INSERT {$dbfilter_rcpt: *@a.test }INTO t{$dbfilter_sender:x}{$dbfilter_rcpt:b}";
  EXPECT_EQ(TakeDbTokens(statement, "dbfilter_rcpt"), (std::vector<std::string>{"*@a.test", "b"}));
  EXPECT_EQ(statement, "INSERT INTO t{$dbfilter_sender:x}");
}

}  // namespace
}  // namespace fm
