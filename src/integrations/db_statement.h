#pragma once
// The statements of an event hook: splitting the administrator's list, and filling the
// "{$dbvar_...}" placeholders so that no value can change a statement's structure.
//
// A text value whose placeholder stands alone between quotes ('{$dbvar_user}') or outside
// any quotes becomes a bound parameter ("?"). Only a placeholder written inside a longer
// quoted text ('user {$dbvar_user} logged in') is substituted into the text, with quotes
// doubled (and backslashes doubled for MySQL, whose strings treat them as escapes), which
// keeps it inside that one literal. A number outside quotes is bound as an integer: a text
// that changed with every message's size would make the database parse and plan each
// statement anew. Inside quotes a number is written in decimal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc.h"

namespace fm {

// A finished statement: SQL text with "?" markers and their values in order; bit i of
// `integers` set when value i is a number.
struct DbStatement {
  std::string sql;
  std::vector<platform::OdbcValue> params;
  std::uint64_t integers = 0;
  bool operator==(const DbStatement&) const = default;
};

// One placeholder's value: text, or a number written in decimal.
struct DbValue {
  std::string text;
  bool is_number = false;
};

// Looks up a placeholder by name and argument (the text after ":", trimmed; empty when
// none). No value leaves the token untouched.
using DbValueLookup = std::function<std::optional<DbValue>(std::string_view name, std::string_view argument)>;

// Splits a statement list at ";", trims "\r\n \t;" from both ends, drops empty ones.
std::vector<std::string> SplitDbStatements(std::string_view list);

// Whether a connection string names a MySQL driver in braces ("Driver={MySQL ODBC...}").
bool IsMySqlConnection(std::string_view connection_string);

// Doubles single quotes; with `mysql` also doubles backslashes (at most 500 of them).
std::string QuoteDbText(std::string_view text, bool mysql);

// Fills every "{$name}" and "{$name:argument}" token for which `lookup` has a value.
DbStatement FillDbStatement(std::string_view statement, const DbValueLookup& lookup, bool mysql);

// Runs `statement` on `db` with its values bound as text or, where marked, as numbers;
// returns the rows it changed. Throws platform::OdbcError.
long long ExecuteDbStatement(platform::OdbcConnection& db, const DbStatement& statement);

// Removes every "{$name:argument}" token of `name` and returns their arguments in order.
std::vector<std::string> TakeDbTokens(std::string& statement, std::string_view name);

}  // namespace fm
