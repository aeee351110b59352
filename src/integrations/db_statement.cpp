/*
 * Splits and fills hook statements. SplitDbStatements cuts the list into statements,
 * IsMySqlConnection picks the quoting mode, and TakeDbTokens removes control tokens before
 * filling. FillDbStatement walks a statement character by character and tracks whether it is
 * inside a quoted literal. That decides whether each value is bound, quoted into the text or
 * written as a number.
 */
#include "integrations/db_statement.h"

#include <cctype>

namespace fm {

namespace {

constexpr std::string_view kBlanks = " \r\n\t";

std::string_view Trim(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

struct Token {
  size_t begin = 0;  // at "{$"
  size_t end = 0;    // past "}"
  std::string_view name;
  std::string_view argument;
};

// The token starting at `at` ("{$" found there), or none when it has no closing "}".
std::optional<Token> ParseToken(std::string_view text, size_t at) {
  // The first "}" closes the token, and a token without ":" is all name. For example,
  // "{$dbvar_subject: 80 }" gives the name dbvar_subject and the argument "80".
  size_t close = text.find('}', at + 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(at + 2, close - at - 2);
  Token token{at, close + 1, body, {}};
  if (size_t colon = body.find(':'); colon != std::string_view::npos) {
    token.name = body.substr(0, colon);
    token.argument = Trim(body.substr(colon + 1), kBlanks);
  }
  return token;
}

}  // namespace

std::vector<std::string> SplitDbStatements(std::string_view list) {
  std::vector<std::string> statements;
  size_t start = 0;
  // The "<=" still reads the text after the last ";", so "a; ;b;" yields "a" and "b".
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view one = Trim(list.substr(start, end - start), "\r\n \t;");
    if (!one.empty()) statements.emplace_back(one);
    start = end + 1;
  }
  return statements;
}

bool IsMySqlConnection(std::string_view connection_string) {
  // Every "=" value is examined, so any value starting with "{" and then "mysql" in any case
  // counts, such as "{ MySQL ODBC}".
  for (size_t eq = connection_string.find('='); eq != std::string_view::npos;
       eq = connection_string.find('=', eq + 1)) {
    std::string_view value = Trim(connection_string.substr(eq + 1), " \t");
    if (value.empty() || value.front() != '{') continue;
    value = Trim(value.substr(1), " \t");
    if (value.size() >= 5) {
      std::string head(value.substr(0, 5));
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == "mysql") return true;
    }
  }
  return false;
}

std::string QuoteDbText(std::string_view text, bool mysql) {
  std::string out;
  out.reserve(text.size() + 8);
  int backslashes = 0;
  for (char c : text) {
    out += c;
    // "O'Brien" becomes "O''Brien".
    if (c == '\'') out += '\'';
    if (c == '\\' && mysql && backslashes++ < 500) out += '\\';
  }
  return out;
}

DbStatement FillDbStatement(std::string_view statement, const DbValueLookup& lookup, bool mysql) {
  DbStatement result;
  bool in_literal = false;
  size_t literal_start = 0;  // index in result.sql of the opening quote
  bool literal_empty = false;  // nothing written into the open literal yet, not even an empty value
  size_t i = 0;
  while (i < statement.size()) {
    char c = statement[i];
    if (c == '\'') {
      // A doubled quote inside a literal is an escaped quote; it makes the literal non-empty, so a
      // following placeholder no longer stands alone.
      if (in_literal && i + 1 < statement.size() && statement[i + 1] == '\'') {
        result.sql += "''";
        literal_empty = false;
        i += 2;
        continue;
      }
      in_literal = !in_literal;
      if (in_literal) literal_start = result.sql.size();
      literal_empty = in_literal;
      result.sql += c;
      ++i;
      continue;
    }
    std::optional<Token> token;
    if (c == '{' && i + 1 < statement.size() && statement[i + 1] == '$') token = ParseToken(statement, i);
    // A "{$" without "}", or a name the lookup lacks, is copied one character at a time as plain
    // text.
    std::optional<DbValue> value = token ? lookup(token->name, token->argument) : std::nullopt;
    if (!value) {
      result.sql += c;
      literal_empty = false;
      ++i;
      continue;
    }
    i = token->end;
    // '{$dbvar_user}' stands alone, but 'x{$dbvar_user}' and '{$dbvar_user}''' do not.
    const bool alone_in_literal = in_literal && literal_empty && i < statement.size() && statement[i] == '\'' &&
                                  (i + 1 >= statement.size() || statement[i + 1] != '\'');
    literal_empty = false;
    if (value->is_number) {
      // `integers` has 64 bits, so once 64 values are bound, later numbers are written into the
      // SQL text.
      if (in_literal || result.params.size() >= 64) {
        result.sql += value->text;
      } else {
        // A number bound third sets bit 2.
        result.integers |= std::uint64_t{1} << result.params.size();
        result.sql += '?';
        result.params.emplace_back(std::move(value->text));
      }
      continue;
    }
    if (alone_in_literal) {
      result.sql.resize(literal_start);  // drop the opening quote
      result.sql += '?';
      result.params.emplace_back(std::move(value->text));
      in_literal = false;
      ++i;  // and the closing one
    } else if (in_literal) {
      result.sql += QuoteDbText(value->text, mysql);
    } else {
      result.sql += '?';
      result.params.emplace_back(std::move(value->text));
    }
  }
  return result;
}

long long ExecuteDbStatement(platform::OdbcConnection& db, const DbStatement& statement) {
  return db.Execute(statement.sql, statement.params, 0, statement.integers);
}

std::vector<std::string> TakeDbTokens(std::string& statement, std::string_view name) {
  std::vector<std::string> arguments;
  std::string needle = "{$" + std::string(name) + ":";
  // The search resumes at the same index because the token was erased there; a token without "}"
  // stops the search and stays.
  for (size_t at = statement.find(needle); at != std::string::npos; at = statement.find(needle, at)) {
    std::optional<Token> token = ParseToken(statement, at);
    if (!token) break;
    arguments.emplace_back(token->argument);
    statement.erase(token->begin, token->end - token->begin);
  }
  return arguments;
}

}  // namespace fm
