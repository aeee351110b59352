// ferrymail-admin spam ... and held ...: an account's anti-spam preference, and the mail
// held in Junk until its sender confirms it.

#include <cstdio>

#include "antispam/held_records.h"
#include "antispam/spam_verdict.h"
#include "app/admin_commands.h"
#include "app/admin_settings_scope.h"
#include "core/text_util.h"
#include "mime/header_fields.h"
#include "platform/time_format.h"

namespace fm::admin {

namespace {

constexpr std::uint32_t kTextCode = 109;
// The one settings file both spam commands read and rewrite whole. It is text of "name: value"
// lines, and the "antispam" and "antiaction" lines live among others that are kept as they are.
constexpr std::string_view kPreferences = "preferences";

// The "antispam" value each level is written as; "off" removes the line.
std::string_view LevelValue(const std::string& level) {
  // "low" is stored as "yes"; "high" and "exclusive" are stored as themselves. "off" returns an
  // empty view, which SetPreference turns into removing the line. Any other word throws a
  // UsageError, and because SpamSet calls this first, that happens before an account is opened.
  if (level == "low") return "yes";
  if (level == "high") return "high";
  if (level == "exclusive") return "exclusive";
  if (level == "off") return {};
  throw UsageError{"the level is off, low, high or exclusive"};
}

// Writes "name: value" into the preference text, over an existing line of that name;
// an empty value removes the line.
void SetPreference(std::string& preferences, std::string_view name, std::string_view value) {
  // With an empty value the line goes entirely rather than staying with no text, so "off" leaves
  // no "antispam" line.
  if (value.empty()) {
    RemoveHeader(name, preferences, true);
    return;
  }
  // When no line of that name exists, ReplaceHeader returns false and the line is appended. With
  // "antispam: yes" present and value "high", that line is rewritten in place.
  if (!ReplaceHeader(preferences, name, value)) AddHeader(name, value, preferences);
}

// Negative seconds print "-". Otherwise the time is local, as "YYYY-MM-DD hh:mm:ss" (19
// characters), and snprintf keeps it within the 32-byte buffer.
std::string TimeText(long long seconds) {
  if (seconds < 0) return "-";
  const platform::LocalTime time = platform::ToLocalTime(static_cast<std::int64_t>(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return text;
}

void SpamShow(AdminContext& context, const Args& args) {
  WithAccountSettings(context, args.words[0], [&](CPersonalConfig& settings) {
    const std::string preferences = settings.Get(kPreferences);
    const std::string level = HeaderValue(preferences, "antispam");
    // Tagging counts as on when "subject" appears anywhere in the antiaction value, in any letter
    // case.
    const bool tagging =
        FindIgnoreCase(HeaderValue(preferences, "antiaction"), "subject") != std::string::npos;
    context.out << "level: " << SpamLevelName(level) << "\n"
                << "spam subject tagged instead of filed: " << (tagging ? "yes" : "no") << "\n";
  });
}

void SpamSet(AdminContext& context, const Args& args) {
  const std::string_view level = LevelValue(args.words[1]);
  // --action is checked before the account is opened, so bad input never touches the store.
  const std::string action = args.Option("action");
  if (args.Has("action") && action != "subject" && action != "junk")
    throw UsageError{"--action is subject or junk"};
  WithAccountSettings(context, args.words[0], [&](CPersonalConfig& settings) {
    std::string preferences = settings.Get(kPreferences);
    SetPreference(preferences, "antispam", level);
    // --action junk writes an empty value, removing "antiaction", so filing in Junk is the state
    // with no line. Without --action the existing line is left alone.
    if (args.Has("action")) SetPreference(preferences, "antiaction", action == "subject" ? "subject" : "");
    if (!settings.Set(kPreferences, preferences)) throw CommandError{"the preferences could not be written"};
  });
  context.out << "anti-spam of " << args.words[0] << " set to " << args.words[1] << "\n";
}

void HeldList(AdminContext& context, const Args& args) {
  bool any = false;
  for (const HeldRecord& record : ListHeldRecords(context.ProgramFolder())) {
    // The optional recipient filter ignores letter case. Records for other recipients are skipped.
    if (!args.words.empty() && !EqualsIgnoreCase(record.to, args.words[0])) continue;
    context.out << record.name << "\t" << TimeText(record.held_since) << "\t" << record.from << "\t"
                << record.to << "\n";
    any = true;
  }
  // "(none)" is also printed when records exist but none match the filter.
  if (!any) context.out << "(none)\n";
}

// Releasing moves messages between folders the running server has open, so the server
// does it.
void HeldRelease(AdminContext& context, const Args& args) {
  const std::string& record = args.words[0];
  // The name is checked before anything is sent, so a malformed name never reaches the server.
  if (!IsHeldRecordName(record)) throw CommandError{"\"" + record + "\" is not a held-message record name"};
  const RemoteSession::Answer answer =
      context.RequireRemote().Request(kTextCode, "cmd: notjunk\r\nuidl: " + record + "\r\n");
  // A non-zero status from the server is an error, reported with StatusText.
  if (answer.status != 0) throw CommandError{"held message " + record + ": " + StatusText(answer.status)};
  context.out << "held mail of " << record << " released\n";
}

}  // namespace

const std::vector<AdminCommand>& SpamCommands() {
  // Each entry gives group, verb, usage, help, the least and most positional words, options taking
  // a value, flag options and the handler. The table is built once, on the first call.
  static const std::vector<AdminCommand> commands = {
      {"spam",
       "show",
       "USER@DOMAIN",
       "Prints an account's anti-spam level and whether spam is tagged or filed.",
       1,
       1,
       {},
       {},
       SpamShow},
      {"spam",
       "set",
       "USER@DOMAIN (off|low|high|exclusive) [--action subject|junk]",
       "Sets an account's anti-spam level, and with --action whether spam is tagged or filed in Junk.",
       2,
       2,
       {"action"},
       {},
       SpamSet},
      {"held",
       "list",
       "[USER@DOMAIN]",
       "Lists the records of mail held for its sender's confirmation: RECORD, held since, sender, recipient.",
       0,
       1,
       {},
       {},
       HeldList},
      {"held",
       "release",
       "RECORD",
       "Releases the mail held under RECORD to its recipient (running server).",
       1,
       1,
       {},
       {},
       HeldRelease},
  };
  return commands;
}

}  // namespace fm::admin
