#pragma once
// What a local recipient's own settings say about a sender at the end of DATA: trusted
// (the account's "safelist", its "contacts", or its automatic safe list), exclusive (the
// "antispam" preference asks for known senders only), or blocked by the account's or
// its domain's "blocklist".
//
// Thread-safety: reads the store's records; any thread may call it.

#include <functional>
#include <string>
#include <string_view>

#include "antispam/content_check.h"

namespace fm {

class CStore;

// `in_auto_safe_list(recipient, sender)` asks the recipient's automatic safe list.
RecipientSenderRule JudgeRecipientSender(CStore& store, std::string_view recipient, std::string_view sender,
                                         const std::function<bool(std::string_view, std::string_view)>& in_auto_safe_list);

// The value of `key` in a "preferences" text (lines "key=value" or "key:value"), "" when absent.
std::string PreferenceValue(std::string_view preferences, std::string_view key);

}  // namespace fm
