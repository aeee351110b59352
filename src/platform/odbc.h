#pragma once
// The database layer: one unixODBC connection opened with a connection string as the
// administrator wrote it (SQLDriverConnect), statements executed with their values bound
// as parameters, and rows read back as text.
//
// Thread-safety: one connection is used by one thread at a time.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fm::platform {

// A failed ODBC call, with the driver's SQLSTATE and message text.
class OdbcError : public std::runtime_error {
 public:
  OdbcError(std::string state, const std::string& message) : std::runtime_error(message), state_(std::move(state)) {}
  const std::string& State() const { return state_; }

 private:
  std::string state_;
};

// A statement parameter: text, or SQL NULL when empty.
using OdbcValue = std::optional<std::string>;
using OdbcRow = std::vector<OdbcValue>;

class OdbcConnection {
 public:
  // Connects; throws OdbcError when the driver refuses. `timeout_seconds` bounds the login
  // and every statement, so a database that hangs instead of refusing costs that long.
  explicit OdbcConnection(const std::string& connection_string, int timeout_seconds = 10);
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Runs `sql` with each "?" bound to the matching value, in order. Bit i of `binary` set
  // binds value i as bytes (a BLOB or bytea column) instead of text; bit i of `integers`
  // binds it as a 64-bit integer (its text is decimal digits; other text stays text), so
  // that the database takes it wherever a number may stand. Returns the rows the
  // statement changed (-1 when the driver cannot tell). Throws OdbcError. The last few
  // statements stay prepared: running one again sends only its values, so the database
  // parses and plans each text once.
  long long Execute(const std::string& sql, const std::vector<OdbcValue>& params = {}, std::uint64_t binary = 0,
                    std::uint64_t integers = 0);
  // As Execute, and returns every row of the result with its columns as text.
  std::vector<OdbcRow> Query(const std::string& sql, const std::vector<OdbcValue>& params = {});
  // With automatic commits off, statements are committed by Commit and undone by Rollback,
  // so that the statements of one unit land together or not at all. Turning them on again
  // commits what is open.
  void SetAutoCommit(bool on);
  void Commit();
  void Rollback();
  // The product name the driver reports ("SQLite", "PostgreSQL", "MySQL", ...).
  std::string DbmsName();
  // The driver's library name ("sqlite3odbc.so", "psqlodbcw.so", ...).
  std::string DriverName();

 private:
  class Statement;
  // SQLDriverConnect; the diagnostics when it fails, empty when connected.
  std::string Connect(const std::string& connection_string, std::string& state);
  std::string Info(unsigned short type);
  void KeepSqliteJournal();
  static constexpr std::size_t kPreparedKept = 16;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  int timeout_seconds_;
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> prepared_;  // the latest used first
};

}  // namespace fm::platform
