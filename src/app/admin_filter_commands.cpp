// ferrymail-admin filter ...: checking mail filter rule files and storing them as the
// server's global rules, a domain's inbound or outbound rules or an account's own rules
// (docs/filters.md).

#include <string_view>

#include "app/admin_commands.h"
#include "app/admin_settings_scope.h"
#include "delivery/filter_rules.h"
#include "delivery/filter_settings.h"
#include "platform/file_util.h"

namespace fm::admin {

namespace {

constexpr std::string_view kInboundScope = "in:";
constexpr std::string_view kOutboundScope = "out:";

// Runs `use` with the settings store and setting name that `scope` stands for: "global",
// "in:DOMAIN", "out:DOMAIN" or an account address.
template <typename Use>
void WithFilterSetting(AdminContext& context, const std::string& scope, Use use) {
  const auto domain_rules = [&](std::string_view prefix, std::string_view setting) {
    WithDomainSettings(context, scope.substr(prefix.size()),
                       [&](CPersonalConfig& settings) { use(settings, setting); });
  };
  if (scope == "global") {
    WithServerSettings(context, [&](CPersonalConfig& settings) { use(settings, kGlobalFiltersSetting); });
  } else if (scope.starts_with(kInboundScope)) {
    domain_rules(kInboundScope, kDomainInboundFiltersSetting);
  } else if (scope.starts_with(kOutboundScope)) {
    domain_rules(kOutboundScope, kDomainOutboundFiltersSetting);
  } else if (scope.find('@') != std::string::npos) {
    WithAccountSettings(context, scope,
                        [&](CPersonalConfig& settings) { use(settings, kPersonalFiltersSetting); });
  } else {
    throw CommandError{"\"" + scope + "\" is none of global, in:DOMAIN, out:DOMAIN and USER@DOMAIN"};
  }
}

std::string ReadRuleFile(const std::string& path) {
  std::string text;
  switch (platform::ReadWholeFile(path, text, kMaxSettingBytes)) {
    case platform::ReadStatus::kOk:
      return text;
    case platform::ReadStatus::kMissing:
      throw CommandError{"no file " + path};
    case platform::ReadStatus::kTooLarge:
      throw CommandError{path + " is larger than a settings file may be"};
    case platform::ReadStatus::kError:
      break;
  }
  throw CommandError{path + " could not be read"};
}

// Parses the rules, printing each problem as "line N: ...". Any problem fails the command:
// the server would leave such rules out, which is never what the author meant. Returns
// how many rules there are.
std::size_t CheckedRuleCount(AdminContext& context, const std::string& path, std::string_view text) {
  std::vector<FilterParseError> errors;
  const std::size_t count = ParseFilterRules(text, &errors).size();
  for (const FilterParseError& error : errors) context.err << "line " << error.line << ": " << error.text << "\n";
  if (!errors.empty()) throw CommandError{path + ": " + std::to_string(errors.size()) + " error(s) in the rules"};
  return count;
}

std::string Rules(std::size_t count) { return std::to_string(count) + (count == 1 ? " rule" : " rules"); }

void FilterCheck(AdminContext& context, const Args& args) {
  const std::string& path = args.words[0];
  context.out << Rules(CheckedRuleCount(context, path, ReadRuleFile(path))) << " ok\n";
}

void FilterSet(AdminContext& context, const Args& args) {
  const std::string& path = args.words[1];
  const std::string text = ReadRuleFile(path);
  const std::size_t count = CheckedRuleCount(context, path, text);
  WithFilterSetting(context, args.words[0], [&](CPersonalConfig& settings, std::string_view setting) {
    if (!settings.Set(setting, text)) throw CommandError{"the rules could not be written"};
  });
  context.out << Rules(count) << " set for " << args.words[0] << "\n";
}

void FilterShow(AdminContext& context, const Args& args) {
  WithFilterSetting(context, args.words[0], [&](CPersonalConfig& settings, std::string_view setting) {
    PrintSettingText(context.out, settings.Get(setting));
  });
}

}  // namespace

const std::vector<AdminCommand>& FilterCommands() {
  static const std::vector<AdminCommand> commands = {
      {"filter", "check", "FILE", "Checks a filter rule file and prints its errors.", 1, 1, {}, {}, FilterCheck},
      {"filter", "set", "(global|in:DOMAIN|out:DOMAIN|USER@DOMAIN) FILE",
       "Stores a filter rule file as the global, a domain's inbound or outbound, or an account's rules; "
       "a file with errors is refused.",
       2, 2, {}, {}, FilterSet},
      {"filter", "show", "(global|in:DOMAIN|out:DOMAIN|USER@DOMAIN)", "Prints stored filter rules.", 1, 1, {}, {},
       FilterShow},
  };
  return commands;
}

}  // namespace fm::admin
