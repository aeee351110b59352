// ferrymail-admin archive ...: searching the message archive in the administrator's
// database. The search connects on its own (the query connection when one is set, else
// the archive's), so it works whether or not a server runs.

#include <iostream>

#include "app/admin_commands.h"
#include "core/text_util.h"
#include "integrations/archive_sql.h"
#include "platform/odbc.h"

namespace fm::admin {

namespace {

std::string QueryConnection(AdminContext& context) {
  const std::string list = context.Config().GetString("_archive_query_connstr");
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find_first_of("\r\n", start);
    if (end == std::string::npos) end = list.size();
    const std::string line = Trim(std::string_view(list).substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return context.Config().GetString("archive/connstr");
}

// Tabs and line breaks inside a value would break the one-line-per-message output.
std::string Cell(const platform::OdbcValue& value) {
  std::string text = value.value_or("");
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

void ArchiveSearch(AdminContext& context, const Args& args) {
  ArchiveQuery query;
  query.owner = args.Option("owner");
  query.sender = args.Option("sender");
  query.subject = args.Option("subject");
  query.since = args.Option("since");
  query.until = args.Option("until");
  query.limit = args.Number("limit").value_or(100);
  const std::string connection_string = QueryConnection(context);
  if (connection_string.empty()) throw CommandError{"no archive database is configured (archive/connstr)"};
  try {
    platform::OdbcConnection db(connection_string);
    DbStatement statement;
    std::string error;
    if (!ArchiveSearchStatement(query, DialectOf(db.DbmsName()), statement, error)) throw UsageError{error};
    for (const platform::OdbcRow& row : db.Query(statement.sql, statement.params)) {
      // identity, time, sender, subject, size, spam
      context.out << Cell(row[1]) << '\t' << Cell(row[2]) << '\t' << Cell(row[3]) << '\t' << Cell(row[4])
                  << (Cell(row[5]) == "1" ? "\tspam" : "\t-") << '\t' << Cell(row[0]) << "\n";
    }
  } catch (const platform::OdbcError& error) {
    throw CommandError{std::string("archive database: ") + error.what()};
  }
}

}  // namespace

const std::vector<AdminCommand>& ArchiveCommands() {
  static const std::vector<AdminCommand> commands = {
      {"archive", "search",
       "[--owner ADDRESS|DOMAIN] [--sender ADDRESS] [--subject TEXT] [--since YYYY-MM-DD] [--until YYYY-MM-DD] "
       "[--limit N]",
       "Lists archived messages, newest first: time, sender, subject, size, spam or -, identity.", 0, 0,
       {"owner", "sender", "subject", "since", "until", "limit"}, {}, ArchiveSearch},
  };
  return commands;
}

}  // namespace fm::admin
