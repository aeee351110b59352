#pragma once
// Where filter rule sets are kept: the names of the settings files (see
// store/personal_config.h) of the server's "config" folder, a domain and an account.

#include <string_view>

namespace fm {

inline constexpr std::string_view kGlobalFiltersSetting = "Globalfilters";
inline constexpr std::string_view kDomainInboundFiltersSetting = "infilters";
inline constexpr std::string_view kDomainOutboundFiltersSetting = "outfilters";
inline constexpr std::string_view kPersonalFiltersSetting = "filters";

// Reception looks for this exact text in the global rules to learn whether any rule may
// refuse a message, which spares every other message the pass; the parser therefore
// accepts a refuse rule only when its action is written this way.
inline constexpr std::string_view kRefuseActionText = "actiontype: refuse";

}  // namespace fm
