// ferrymail-admin list ...: mailing lists. A list is an alias account whose members join
// and leave by mail; these commands create one, show and change its settings and edit
// its members without the notices a request by mail would send.

#include <algorithm>
#include <array>
#include <iterator>

#include "app/admin_commands.h"
#include "core/text_util.h"
#include "delivery/mailing_list.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/records.h"
#include "store/user.h"
#include "store/user_collection.h"

namespace fm::admin {

namespace {

// The list settings, in the order "list show" prints them.
constexpr std::array<std::string_view, 10> kListSettings = {
    "subscribe",      "unsubscribe",  "subjectkeyword", "textheader",     "textfooter",
    "htmlheader",     "htmlfooter",   "forcereplyto",   "deliveryreport", "listheaders",
};

// Every list command goes through here, so each one works only on an existing alias account; a
// missing account and a mailbox are refused with different messages.
std::unique_ptr<CUser> OpenList(AdminContext& context, const std::string& address) {
  auto list = CUser::Open(context.Store(), address);
  if (!list) throw CommandError{"no list " + address};
  if (!list->get_IsAlias()) throw CommandError{address + " is a mailbox, not a list"};
  return list;
}

// Returns the address in the form CommandSubscriber gives it, which is the form that is stored and
// compared; an empty result, or one SplitAddress cannot split, is refused.
std::string MemberAddress(const std::string& word) {
  const std::string address = CommandSubscriber("", word);
  AddressParts parts;
  if (address.empty() || !SplitAddress(address, parts)) throw CommandError{"\"" + word + "\" is not a valid address"};
  return address;
}

std::string Members(CUser& list, const std::string& address) {
  std::string text;
  if (!ReadListMembers(list, text)) throw CommandError{"the members of " + address + " cannot be read"};
  return text;
}

// Replaces the whole member text of the alias and stores it with Update.
void Save(CUser& list, const std::string& address, const std::string& members) {
  list.put_AliasText(members);
  if (!list.Update()) throw CommandError{"the members of " + address + " could not be saved"};
}

void ListCreate(AdminContext& context, const Args& args) {
  const std::string& address = args.words[0];
  AddressParts parts;
  // A list address may not carry a detail part and must split as name@domain.
  if (!SplitAddress(address, parts) || !parts.detail.empty())
    throw CommandError{"\"" + address + "\" is not a valid list address (name@domain)"};
  auto domain = CDomain::Open(context.Store(), parts.domain);
  // The domain must exist and must not itself be an alias.
  if (!domain || domain->get_IsAlias()) throw CommandError{"no domain " + parts.domain};
  if (CUser::Open(context.Store(), parts.domain, parts.user)) throw CommandError{"account " + address + " exists already"};
  CUser* list = domain->get_Users().AddAlias(parts.user, "", 1, kUserSizeUnitFlag);
  if (list == nullptr) throw CommandError{"list " + address + " could not be created"};
  CPersonalConfig& settings = list->get_Config();
  // Both keywords are stored, even when the defaults "subscribe" and "unsubscribe" are kept.
  if (!settings.Set("subscribe", args.Option("subscribe", "subscribe")) ||
      !settings.Set("unsubscribe", args.Option("unsubscribe", "unsubscribe")))
    throw CommandError{"the keywords of " + address + " could not be saved"};
  context.out << "list " << address << " created; members join by mailing it the subject \""
              << args.Option("subscribe", "subscribe") << "\"\n";
}

void ListShow(AdminContext& context, const Args& args) {
  auto list = OpenList(context, args.words[0]);
  const CPersonalConfig& settings = list->get_Config();
  context.out << "list: " << args.words[0] << "\n"
              << "enabled: " << (list->get_IsEnabled() ? "yes" : "no") << "\n"
              << "keywords only (flag 0x10): " << ((list->get_Flags() & 0x10) ? "yes" : "no") << "\n";
  for (const std::string_view name : kListSettings) {
    std::string value = settings.Get(name);
    // CR LF is replaced first so that it becomes a single "\n"; replacing lone LF first would
    // leave the CR behind. For example, "a\r\nb" prints as a\nb on one line.
    ReplaceAll(value, "\r\n", "\\n");
    ReplaceAll(value, "\n", "\\n");
    context.out << name << ": " << value << "\n";
  }
  const std::string members = Members(*list, args.words[0]);
  // The member count is the number of '@' characters in the member text.
  context.out << "members: " << std::count(members.begin(), members.end(), '@') << "\n";
}

void ListMembers(AdminContext& context, const Args& args) {
  auto list = OpenList(context, args.words[0]);
  const std::string members = Members(*list, args.words[0]);
  std::string_view text = members;
  while (!text.empty()) {
    // Members may be separated by line breaks, commas or semicolons. Each item is trimmed of
    // blanks and angle brackets, so "<u@d>; v@d" prints u@d and v@d, and empty items are skipped.
    const std::size_t end = text.find_first_of("\n,;");
    const std::string_view item = TrimView(text.substr(0, end), " \t\r\n<>");
    if (!item.empty()) context.out << item << "\n";
    // After the last separator the view becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

void ListAdd(AdminContext& context, const Args& args) {
  auto list = OpenList(context, args.words[0]);
  std::string members = Members(*list, args.words[0]);
  int added = 0;
  for (std::size_t i = 1; i < args.words.size(); ++i) {
    const std::string address = MemberAddress(args.words[i]);
    // The check runs on the growing text, so an address given twice in one command is added only
    // once.
    if (HasListMember(members, address)) continue;
    // Text that does not end in a line break gets CR LF first, so the new address starts its own
    // line.
    if (!members.empty() && !members.ends_with('\n')) members += "\r\n";
    members += address + "\r\n";
    ++added;
  }
  // An invalid address throws before this point, so none of the command's additions are saved;
  // otherwise the text is saved even when nothing was added.
  Save(*list, args.words[0], members);
  context.out << added << " members added to " << args.words[0] << "\n";
}

void ListRemove(AdminContext& context, const Args& args) {
  auto list = OpenList(context, args.words[0]);
  std::string members = Members(*list, args.words[0]);
  int removed = 0;
  // A given address counts only when RemoveListMember reports it removed; an invalid address
  // aborts the command before Save.
  for (std::size_t i = 1; i < args.words.size(); ++i)
    if (RemoveListMember(members, MemberAddress(args.words[i]))) ++removed;
  Save(*list, args.words[0], members);
  context.out << removed << " members removed from " << args.words[0] << "\n";
}

void ListSet(AdminContext& context, const Args& args) {
  auto list = OpenList(context, args.words[0]);
  // Setting names are matched case-insensitively and stored in lower case.
  const std::string name = ToLowerAscii(args.words[1]);
  if (std::find(kListSettings.begin(), kListSettings.end(), name) == kListSettings.end()) {
    std::string known;
    for (const std::string_view setting : kListSettings) known.append(known.empty() ? "" : ", ").append(setting);
    throw CommandError{"no list setting " + args.words[1] + " (known: " + known + ")"};
  }
  std::string value;
  // Without VALUE the whole of standard input is taken as it is, up to its end. A VALUE on the
  // command line has each "\n" turned into CR LF, so "Hi\nBye" becomes two lines.
  if (args.words.size() < 3) {
    value.assign(std::istreambuf_iterator<char>(context.in), std::istreambuf_iterator<char>());
  } else {
    value = args.words[2];
    ReplaceAll(value, "\\n", "\r\n");
  }
  if (!list->get_Config().Set(name, value)) throw CommandError{"the setting " + name + " could not be saved"};
  context.out << name << " of " << args.words[0] << " set\n";
}

}  // namespace

const std::vector<AdminCommand>& ListCommands() {
  // A maximum of 10000 words lets add and remove take up to 9999 addresses after the list address.
  static const std::vector<AdminCommand> commands = {
      {"list", "create", "LIST@DOMAIN [--subscribe WORD] [--unsubscribe WORD]",
       "Creates a mailing list people join and leave by mailing it these subjects.", 1, 1,
       {"subscribe", "unsubscribe"}, {}, ListCreate},
      {"list", "show", "LIST@DOMAIN", "Shows a list's settings and member count.", 1, 1, {}, {}, ListShow},
      {"list", "members", "LIST@DOMAIN", "Lists a list's members.", 1, 1, {}, {}, ListMembers},
      {"list", "add", "LIST@DOMAIN ADDRESS...", "Adds members at once, without asking them.", 2, 10000, {}, {},
       ListAdd},
      {"list", "remove", "LIST@DOMAIN ADDRESS...", "Removes members (whole addresses only).", 2, 10000, {}, {},
       ListRemove},
      {"list", "set", "LIST@DOMAIN SETTING [VALUE]",
       "Sets a list setting; \"\\n\" in VALUE is a line break; without VALUE it is read from standard input.", 2, 3,
       {}, {}, ListSet},
  };
  return commands;
}

}  // namespace fm::admin
