#pragma once
// The commands of ferrymail-admin, one table row each: the two words that name it, what
// it accepts, and the routine that runs it. Routines throw UsageError or CommandError;
// they return normally on success.

#include <set>
#include <string>
#include <vector>

#include "app/admin_cli.h"
#include "app/admin_context.h"

namespace fm::admin {

struct AdminCommand {
  const char* group;  // "domain", "user", "alias", "list", "setting", "config", "filter", "archive"
  const char* verb;   // "add", "list", ...; "" for a command of one word ("sessions")
  const char* usage;  // the arguments, shown by --help and on mistakes
  const char* help;   // one line of what it does
  std::size_t min_words;
  std::size_t max_words;
  std::set<std::string> value_options;
  std::set<std::string> flags;
  void (*run)(AdminContext& context, const Args& args);
};

const std::vector<AdminCommand>& DomainCommands();
const std::vector<AdminCommand>& UserCommands();
const std::vector<AdminCommand>& ListCommands();
const std::vector<AdminCommand>& SettingCommands();
const std::vector<AdminCommand>& FilterCommands();
const std::vector<AdminCommand>& ServerCommands();
const std::vector<AdminCommand>& SpamCommands();
const std::vector<AdminCommand>& ArchiveCommands();

// Sets `key` in the running server, which applies and saves it; false when no server runs.
bool SetConfigLive(AdminContext& context, const std::string& key, const std::string& value);

// Runs the tool: argv as main gets it. Returns the exit status: 0 done, 1 the command
// failed, 2 the tool was called wrongly.
int RunAdmin(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace fm::admin
