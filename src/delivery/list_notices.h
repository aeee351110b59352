#pragma once
// The messages a mailing list writes on its own behalf: the request to confirm a
// subscription and the added and removed notices, each a report template with its
// placeholders filled and the header lines of a new message in front.

#include <string>
#include <string_view>

namespace fm {

struct ListFill {
  std::string list;             // the list address
  std::string subscriber;       // who the notice is about and for
  std::string subscribe_key;    // "{$subscribekey}"
  std::string unsubscribe_key;  // "{$unsubscribekey}"
  std::string uidl;             // the pending identifier of a confirmation request
};

// Replaces the list placeholders of `text`: "{$subscriber}", "{$list}", "{$list_user}",
// "{$list_domain}", "{$subscribekey}", "{$unsubscribekey}" and "{$uidl}". One pass: a
// value put in is never searched again.
std::string FillListText(std::string_view text, const ListFill& fill);

// The added or removed notice from `template_text`, to the subscriber. It travels with
// the null sender, so that a bounce of it never reaches the list.
std::string ListNotice(std::string_view template_text, const ListFill& fill);

// The confirmation request from `template_text` for the request `original` (a whole
// queued message), from and answered to "lstconfirm." + uidl + "@" + the list's domain.
std::string ConfirmationRequest(std::string_view template_text, const ListFill& fill, std::string_view original);

}  // namespace fm
