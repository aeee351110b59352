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
    "A running server sees changes to domains, accounts and settings at its next lookup.\n"
    "Commands (each takes --help):\n";

std::vector<const AdminCommand*> AllCommands() {
  std::vector<const AdminCommand*> all;
  for (const auto* table : {&DomainCommands(), &UserCommands(), &SettingCommands(), &FilterCommands()})
    for (const AdminCommand& command : *table) all.push_back(&command);
  return all;
}

void PrintOverview(std::ostream& out) {
  out << kUsage;
  for (const AdminCommand* command : AllCommands())
    out << "  " << command->group << ' ' << command->verb << ' ' << command->usage << "\n";
}

void PrintUsage(std::ostream& out, const AdminCommand& command) {
  out << "usage: ferrymail-admin " << command.group << ' ' << command.verb << ' ' << command.usage << "\n"
      << command.help << "\n";
}

}  // namespace

int RunAdmin(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  platform::ApplyServerUmask();  // files the tool creates are the server's: private
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string home;
  if (!words.empty() && (words[0] == "--home" || words[0].starts_with("--home="))) {
    if (words[0] == "--home") {
      if (words.size() < 2) {
        err << "ferrymail-admin: --home needs a folder\n";
        return 2;
      }
      home = words[1];
      words.erase(words.begin(), words.begin() + 2);
    } else {
      home = words[0].substr(7);
      words.erase(words.begin());
    }
  }
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintOverview(words.empty() ? err : out);
    return words.empty() ? 2 : 0;
  }
  const AdminCommand* command = nullptr;
  for (const AdminCommand* candidate : AllCommands())
    if (words.size() >= 2 && words[0] == candidate->group && words[1] == candidate->verb) command = candidate;
  if (command == nullptr) {
    err << "ferrymail-admin: unknown command \"" << words[0] << (words.size() > 1 ? " " + words[1] : "")
        << "\"\n";
    PrintOverview(err);
    return 2;
  }
  std::vector<std::string> rest(words.begin() + 2, words.end());
  for (const std::string& word : rest)
    if (word == "--help" || word == "-h") {
      PrintUsage(out, *command);
      return 0;
    }
  try {
    Args args = ParseArgs(rest, command->value_options, command->flags);
    if (args.words.size() < command->min_words || args.words.size() > command->max_words)
      throw UsageError{"wrong number of arguments"};
    if (home.empty()) home = platform::ProgramFolder();
    AdminContext context(home, in, out, err);
    command->run(context, args);
    return 0;
  } catch (const UsageError& error) {
    err << "ferrymail-admin: " << error.message << "\n";
    PrintUsage(err, *command);
    return 2;
  } catch (const CommandError& error) {
    err << "ferrymail-admin: " << error.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    err << "ferrymail-admin: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace fm::admin
