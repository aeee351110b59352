/*
 * Runs one ferrymail-admin invocation. Global options are taken from the front of the arguments,
 * the next one or two words pick a command from the combined command tables, and the remaining
 * words are parsed into Args for that command. The command runs with an AdminContext for the
 * program folder, and then any pending database events are flushed. The exit status is 0 on
 * success or when help is asked for, 2 for usage errors and unknown commands, and 1 when a command
 * fails.
 */
#include <cstring>
#include <exception>

#include "app/admin_commands.h"
#include "platform/file_util.h"
#include "platform/program_folder.h"

namespace fm::admin {

namespace {

constexpr const char* kUsage =
    "usage: ferrymail-admin [--home DIR] COMMAND ...\n"
    "The program folder is DIR, else $FERRYMAIL_HOME, else the tool's own folder.\n"
    "       ferrymail-admin [--home DIR] --server HOST:PORT [--user NAME] COMMAND ...\n"
    "A running server sees changes to domains, accounts and settings at its next lookup;\n"
    "server commands reach it over its control socket, or over TCP with --server (the\n"
    "password from $FERRYMAIL_ADMIN_PASSWORD or the first input line).\n"
    "Commands (each takes --help):\n";

// The tables are joined in this order, which is also the order in which the overview lists the
// commands.
std::vector<const AdminCommand*> AllCommands() {
  std::vector<const AdminCommand*> all;
  for (const auto* table :
       {&DomainCommands(), &UserCommands(), &ListCommands(), &SettingCommands(), &FilterCommands(), &SpamCommands(),
        &ServerCommands(), &ArchiveCommands()})
    for (const AdminCommand& command : *table) all.push_back(&command);
  return all;
}

// The command's words and its arguments, as the usage lines show them.
std::string Name(const AdminCommand& command) {
  // An empty verb or usage adds nothing, so "sessions" stays one word while "queue show ID" has
  // three.
  std::string name = command.group;
  if (*command.verb != '\0') name.append(" ").append(command.verb);
  if (*command.usage != '\0') name.append(" ").append(command.usage);
  return name;
}

// Takes "--NAME VALUE" or "--NAME=VALUE" from the front of `words` into `value`. False
// when the front word is not that option; throws UsageError when the value is missing.
bool TakeGlobalOption(std::vector<std::string>& words, const std::string& name, std::string& value) {
  if (words.empty()) return false;
  if (words[0] == "--" + name) {
    if (words.size() < 2) throw UsageError{"--" + name + " needs a value"};
    value = words[1];
    words.erase(words.begin(), words.begin() + 2);
    return true;
  }
  if (words[0].starts_with("--" + name + "=")) {
    // Skips "--", the name and "=": for "--home=/srv" that is 2 + 4 + 1 = 7 characters, which
    // leaves "/srv".
    value = words[0].substr(name.size() + 3);
    words.erase(words.begin());
    return true;
  }
  return false;
}

void PrintOverview(std::ostream& out) {
  out << kUsage;
  for (const AdminCommand* command : AllCommands()) out << "  " << Name(*command) << "\n";
}

void PrintUsage(std::ostream& out, const AdminCommand& command) {
  out << "usage: ferrymail-admin " << Name(command) << "\n"
      << command.help << "\n";
}

}  // namespace

int RunAdmin(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  platform::ApplyServerUmask();  // files the tool creates are the server's: private
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string home;
  std::string server;
  std::string user;
  try {
    // Global options are taken only before the command word, in any order and any number of times;
    // a later one overwrites an earlier value.
    while (TakeGlobalOption(words, "home", home) || TakeGlobalOption(words, "server", server) ||
           TakeGlobalOption(words, "user", user)) {
    }
  } catch (const UsageError& error) {
    err << "ferrymail-admin: " << error.message << "\n";
    return 2;
  }
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    // Help that is asked for goes to standard output with status 0; no command at all is a usage
    // error, reported on standard error.
    PrintOverview(words.empty() ? err : out);
    return words.empty() ? 2 : 0;
  }
  const AdminCommand* command = nullptr;
  std::size_t command_words = 0;
  // The search does not stop at a match: when several commands match, the last one in table order
  // wins.
  for (const AdminCommand* candidate : AllCommands()) {
    if (words[0] != candidate->group) continue;
    if (*candidate->verb == '\0') {
      command = candidate;
      command_words = 1;
    } else if (words.size() >= 2 && words[1] == candidate->verb) {
      command = candidate;
      command_words = 2;
    }
  }
  if (command == nullptr) {
    err << "ferrymail-admin: unknown command \"" << words[0] << (words.size() > 1 ? " " + words[1] : "")
        << "\"\n";
    PrintOverview(err);
    return 2;
  }
  // --help is looked for before parsing, so it shows the usage even where the other arguments
  // would be rejected.
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(command_words), words.end());
  for (const std::string& word : rest)
    if (word == "--help" || word == "-h") {
      PrintUsage(out, *command);
      return 0;
    }
  try {
    Args args = ParseArgs(rest, command->value_options, command->flags);
    // Word counts are checked after ParseArgs has taken the options out of the words.
    if (args.words.size() < command->min_words || args.words.size() > command->max_words)
      throw UsageError{"wrong number of arguments"};
    // The program folder is resolved only once the arguments are valid.
    if (home.empty()) home = platform::ProgramFolder();
    AdminContext context(home, in, out, err);
    // This only records the server and user; AdminContext::Remote connects on first use, so
    // commands that never need the server never connect.
    context.SetServer(server, user);
    command->run(context, args);
    // The change is made either way: like the server, the tool only reports events the
    // database did not take.
    if (const std::size_t waiting = context.FlushEvents(); waiting > 0)
      err << "ferrymail-admin: " << waiting << " database event(s) not written: the database did not answer\n";
    return 0;
  } catch (const UsageError& error) {
    err << "ferrymail-admin: " << error.message << "\n";
    // Usage errors repeat the command's usage line after the message.
    PrintUsage(err, *command);
    return 2;
  } catch (const CommandError& error) {
    err << "ferrymail-admin: " << error.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    // Anything else a command throws also ends with its message and status 1.
    err << "ferrymail-admin: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace fm::admin
