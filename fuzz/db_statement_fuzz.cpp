// Event-hook statements filled with values from outside (user names, subjects, headers):
// whatever the value, the statement keeps its structure. Input: the statement template,
// a NUL byte, the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "integrations/db_statement.h"

namespace {

// The statement with the contents of every quoted literal removed: what the database
// parses as structure.
std::string Structure(const std::string& sql) {
  std::string out;
  bool in_literal = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      if (in_literal && i + 1 < sql.size() && sql[i + 1] == '\'') {
        ++i;
        continue;
      }
      in_literal = !in_literal;
      out += '\'';
    } else if (!in_literal) {
      out += sql[i];
    }
  }
  return out;
}

fm::DbStatement Fill(const std::string& statement, const std::string& value, bool mysql) {
  return fm::FillDbStatement(
      statement,
      [&](std::string_view name, std::string_view) -> std::optional<fm::DbValue> {
        if (name.starts_with("dbvar_")) return fm::DbValue{value, false};
        return std::nullopt;
      },
      mysql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string statement = input.substr(0, nul);
  std::string value = nul == std::string::npos ? "" : input.substr(nul + 1);
  fm::SplitDbStatements(statement);
  for (bool mysql : {false, true}) {
    fm::DbStatement hostile = Fill(statement, value, mysql);
    fm::DbStatement plain = Fill(statement, "x", mysql);
    // MySQL reads backslashes as escapes, so there only values without them are compared.
    if (mysql && value.find('\\') != std::string::npos) continue;
    if (Structure(hostile.sql) != Structure(plain.sql) || hostile.params.size() != plain.params.size()) std::abort();
  }
  return 0;
}
