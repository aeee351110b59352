// ferrymail-admin setting ... and config ...: the settings files of the server, a domain
// or an account, and the configuration store.

#include "app/admin_commands.h"
#include "app/admin_settings_scope.h"

namespace fm::admin {

namespace {

void SettingGet(AdminContext& context, const Args& args) {
  WithSettings(context, args.words[0], [&](CPersonalConfig& settings) {
    PrintSettingText(context.out, settings.Get(args.words[1]));
  });
}

void SettingSet(AdminContext& context, const Args& args) {
  WithSettings(context, args.words[0], [&](CPersonalConfig& settings) {
    if (!settings.Set(args.words[1], args.words[2]))
      throw CommandError{"setting \"" + args.words[1] + "\" could not be written"};
  });
  context.out << args.words[1] << " set for " << args.words[0] << "\n";
}

void ConfigGet(AdminContext& context, const Args& args) {
  const std::string& key = args.words[0];
  const CConfig& config = context.Config();
  if (!config.HasKey(key)) throw CommandError{"no setting " + key};
  context.out << config.GetString(key) << "\n";
}

void ConfigSet(AdminContext& context, const Args& args) {
  // A running server takes the value at once and saves it itself; writing the file
  // behind its back would be overwritten by its next save.
  if (SetConfigLive(context, args.words[0], args.words[1])) {
    context.out << args.words[0] << " set in the running server\n";
    return;
  }
  // No server: loaded and saved like the server does, taken at its next start.
  CConfig config(context.ProgramFolder());
  if (config.SetString(args.words[0], args.words[1], true) == 0) throw CommandError{"no setting " + args.words[0]};
  context.out << args.words[0] << " set; the server applies it when it starts\n";
}

}  // namespace

const std::vector<AdminCommand>& SettingCommands() {
  static const std::vector<AdminCommand> commands = {
      {"setting", "get", "(server|DOMAIN|USER@DOMAIN) NAME", "Prints a settings file (forward, signature, ...).", 2,
       2, {}, {}, SettingGet},
      {"setting", "set", "(server|DOMAIN|USER@DOMAIN) NAME VALUE", "Replaces a settings file.", 3, 3, {}, {},
       SettingSet},
      {"config", "get", "KEY", "Prints a server setting from conf/config.txt (or its list file).", 1, 1, {}, {},
       ConfigGet},
      {"config", "set", "KEY VALUE", "Changes a server setting in conf/config.txt (or its list file).", 2, 2, {}, {},
       ConfigSet},
  };
  return commands;
}

}  // namespace fm::admin
