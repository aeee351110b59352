#pragma once
// What the store requests share: who may work on which domain and account, and the
// layout of a setting request (read or write one settings file of a domain or account).

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/rocd_commands.h"

namespace fm {

class CPersonalConfig;
class CStore;

namespace rocd {

class BodyReader;

CStore& StoreOf(Call& call);

// The administrator, or the administrator of `domain`.
bool ManagesDomain(const Identity& identity, std::string_view domain);
// ManagesDomain, or the account itself.
bool ReachesAccount(const Identity& identity, std::string_view domain, std::string_view user);

// Setting request: op (number: 0 read, 1 write), name (text), value (text, "" to read).
struct SettingRequest {
  std::uint32_t op = 0;
  std::string name;
  std::string value;
  bool Valid() const;
};
void ReadSettingRequest(BodyReader& reader, SettingRequest& out);
// Writes when asked, then answers the setting's content (text). Settings that name a
// folder of the server's disk ("mbx_redirect", "rootfolder") are written only by the
// administrator: anyone else could point a mailbox at any path.
Reply AnswerSetting(const Identity& identity, CPersonalConfig& config, const SettingRequest& request);
bool IsPathSetting(std::string_view name);

}  // namespace rocd
}  // namespace fm
