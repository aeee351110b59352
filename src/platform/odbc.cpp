#include "platform/odbc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>

#include <sql.h>
#include <sqlext.h>

namespace fm::platform {

namespace {

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string& state) {
  std::string text;
  SQLCHAR sqlstate[6];
  SQLCHAR message[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1;
       SQLGetDiagRec(type, handle, i, sqlstate, &native, message, sizeof message, &length) == SQL_SUCCESS; ++i) {
    if (state.empty()) state = reinterpret_cast<char*>(sqlstate);
    if (!text.empty()) text += "; ";
    text += reinterpret_cast<char*>(message);
  }
  return text.empty() ? "ODBC call failed" : text;
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
  std::string state;
  std::string text = Diagnostics(type, handle, state);
  throw OdbcError(state, std::string(what) + ": " + text);
}

// Whether a "key=value;..." connection string sets `keyword` (lower case).
bool NamesKeyword(const std::string& connection_string, std::string_view keyword) {
  std::size_t start = 0;
  while (start < connection_string.size()) {
    std::size_t end = connection_string.find(';', start);
    if (end == std::string::npos) end = connection_string.size();
    std::string_view pair = std::string_view(connection_string).substr(start, end - start);
    const std::size_t equals = pair.find('=');
    std::string key(pair.substr(0, equals));
    std::erase_if(key, [](unsigned char c) { return std::isspace(c) != 0; });
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (equals != std::string_view::npos && key == keyword) return true;
    start = end + 1;
  }
  return false;
}

// `text` as a whole decimal number that fits 64 bits.
bool ParseInteger(const std::string& text, SQLBIGINT& number) {
  long long parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  number = parsed;
  return true;
}

}  // namespace

// One statement handle, prepared once, freed on every path.
class OdbcConnection::Statement {
 public:
  Statement(SQLHDBC dbc, int timeout_seconds, const std::string& sql) {
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_), SQL_HANDLE_DBC, dbc, "allocate statement");
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_seconds)),
                   0);
    const SQLRETURN rc =
        SQLPrepare(stmt_, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(sql.c_str())), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      std::string state;
      std::string text = Diagnostics(SQL_HANDLE_STMT, stmt_, state);
      SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
      throw OdbcError(state, "prepare: " + text);
    }
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Run(const std::vector<OdbcValue>& params, std::uint64_t binary, std::uint64_t integers) {
    // The buffers must stay put until SQLExecute has read them.
    lengths_.assign(params.size(), SQL_NULL_DATA);
    numbers_.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const OdbcValue& value = params[i];
      const bool bytes = i < 64 && (binary >> i & 1) != 0;
      // A number goes as a 64-bit integer, not as digits: a driver may bind text as text
      // whatever type is declared, and SQLite then compares it as text.
      const bool number = value && i < 64 && (integers >> i & 1) != 0 && ParseInteger(*value, numbers_[i]);
      SQLSMALLINT c_type = bytes ? SQL_C_BINARY : SQL_C_CHAR;
      SQLULEN column = value ? std::max<SQLULEN>(1, value->size()) : 1;
      SQLSMALLINT sql_type = bytes ? SQL_LONGVARBINARY : column > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
      SQLPOINTER data = value ? const_cast<char*>(value->data()) : nullptr;
      SQLLEN size = value ? static_cast<SQLLEN>(value->size()) : 0;
      if (number) {
        c_type = SQL_C_SBIGINT;
        sql_type = SQL_BIGINT;
        column = 0;
        data = &numbers_[i];
        size = sizeof(SQLBIGINT);
      }
      if (value) lengths_[i] = size;
      Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, c_type, sql_type, column, 0,
                             data, number ? 0 : size, &lengths_[i]),
            SQL_HANDLE_STMT, stmt_, "bind");
    }
    Check(SQLExecute(stmt_), SQL_HANDLE_STMT, stmt_, "execute");
  }

  // Ends the run, so the statement can run again.
  void Close() { SQLFreeStmt(stmt_, SQL_CLOSE); }

  long long RowCount() {
    SQLLEN rows = -1;
    if (!SQL_SUCCEEDED(SQLRowCount(stmt_, &rows))) return -1;
    return rows;
  }

  std::vector<OdbcRow> Rows() {
    std::vector<OdbcRow> rows;
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &columns)) || columns == 0) return rows;
    for (;;) {
      SQLRETURN rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) break;
      Check(rc, SQL_HANDLE_STMT, stmt_, "fetch");
      OdbcRow& row = rows.emplace_back();
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) row.push_back(Column(c));
    }
    return rows;
  }

 private:
  // Reads one column in pieces, so values of any length come back whole.
  OdbcValue Column(SQLUSMALLINT column) {
    std::string value;
    char buffer[4096];
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
      if (rc == SQL_NO_DATA) break;
      Check(rc, SQL_HANDLE_STMT, stmt_, "read column");
      if (indicator == SQL_NULL_DATA) return std::nullopt;
      size_t got = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer))
                       ? sizeof buffer - 1
                       : static_cast<size_t>(indicator);
      value.append(buffer, got);
      if (rc == SQL_SUCCESS) break;
    }
    return value;
  }

  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<SQLLEN> lengths_;
  std::vector<SQLBIGINT> numbers_;
};

OdbcConnection::OdbcConnection(const std::string& connection_string, int timeout_seconds)
    : timeout_seconds_(timeout_seconds) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw OdbcError("HY001", "cannot allocate an ODBC environment");
  env_ = env;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw OdbcError("HY001", "cannot allocate an ODBC connection");
  }
  dbc_ = dbc;
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_seconds)),
                    0);
  std::string error_state;
  std::string error = Connect(connection_string, error_state);
  // Inside a transaction psqlODBC puts a savepoint around every statement by default, so
  // that a failed one could be undone alone. The users of this layer roll a failed
  // transaction back whole and run it again, so that would only cost the database a
  // subtransaction and two more commands per statement. A connection string that sets the
  // level itself ("Protocol") keeps it.
  if (error.empty() && DriverName().starts_with("psqlodbc") && !NamesKeyword(connection_string, "protocol")) {
    SQLDisconnect(dbc);
    std::string with_level = connection_string;
    if (!with_level.empty() && with_level.back() != ';') with_level += ';';
    error = Connect(with_level + "Protocol=7.4-1", error_state);
  }
  if (!error.empty()) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw OdbcError(error_state, "connect: " + error);
  }
  if (DriverName().starts_with("sqlite3odbc")) KeepSqliteJournal();
}

// SQLite's default journal is a file made and deleted by every transaction, and the
// workers commit many small ones while mail arrives. On ext4 without a journal each
// deleted inode is stepped over by every file made near it for the next half minute,
// queue and mailbox files included. Truncating the journal instead keeps its inode and the
// same durability. A database the administrator has put in another mode keeps it.
void OdbcConnection::KeepSqliteJournal() {
  try {
    const auto mode = Query("PRAGMA journal_mode");
    if (mode.size() == 1 && !mode[0].empty() && mode[0][0] == "delete") Query("PRAGMA journal_mode=TRUNCATE");
  } catch (const OdbcError&) {
    // A database that cannot tell keeps its mode; the statements that follow report errors.
  }
}

std::string OdbcConnection::Connect(const std::string& connection_string, std::string& state) {
  auto dbc = static_cast<SQLHDBC>(dbc_);
  const SQLRETURN rc = SQLDriverConnect(
      dbc, nullptr, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(connection_string.c_str())), SQL_NTS,
      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (SQL_SUCCEEDED(rc)) return {};
  return Diagnostics(SQL_HANDLE_DBC, dbc, state);
}

OdbcConnection::~OdbcConnection() {
  prepared_.clear();  // statement handles go before their connection
  SQLDisconnect(static_cast<SQLHDBC>(dbc_));
  SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
  SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(env_));
}

long long OdbcConnection::Execute(const std::string& sql, const std::vector<OdbcValue>& params,
                                  std::uint64_t binary, std::uint64_t integers) {
  auto found =
      std::find_if(prepared_.begin(), prepared_.end(), [&sql](const auto& entry) { return entry.first == sql; });
  if (found != prepared_.end()) {
    prepared_.splice(prepared_.begin(), prepared_, found);
  } else {
    if (prepared_.size() >= kPreparedKept) prepared_.pop_back();
    prepared_.emplace_front(sql, std::make_unique<Statement>(static_cast<SQLHDBC>(dbc_), timeout_seconds_, sql));
  }
  Statement& statement = *prepared_.front().second;
  try {
    statement.Run(params, binary, integers);
  } catch (const OdbcError&) {
    prepared_.pop_front();  // a handle whose run failed is not trusted again
    throw;
  }
  const long long rows = statement.RowCount();
  statement.Close();
  return rows;
}

std::vector<OdbcRow> OdbcConnection::Query(const std::string& sql, const std::vector<OdbcValue>& params) {
  Statement statement(static_cast<SQLHDBC>(dbc_), timeout_seconds_, sql);
  statement.Run(params, 0, 0);
  return statement.Rows();
}

void OdbcConnection::SetAutoCommit(bool on) {
  auto dbc = static_cast<SQLHDBC>(dbc_);
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  Check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0), SQL_HANDLE_DBC, dbc,
        "autocommit");
}

void OdbcConnection::Commit() {
  auto dbc = static_cast<SQLHDBC>(dbc_);
  Check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_HANDLE_DBC, dbc, "commit");
}

void OdbcConnection::Rollback() { SQLEndTran(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_), SQL_ROLLBACK); }

std::string OdbcConnection::DbmsName() { return Info(SQL_DBMS_NAME); }

std::string OdbcConnection::DriverName() { return Info(SQL_DRIVER_NAME); }

std::string OdbcConnection::Info(unsigned short type) {
  char name[128] = {};
  SQLSMALLINT length = 0;
  SQLGetInfo(static_cast<SQLHDBC>(dbc_), type, name, sizeof name, &length);
  return name;
}

}  // namespace fm::platform
