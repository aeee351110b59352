#pragma once
// Removing a domain, an account or a mailbox folder never deletes in place: the folder is
// first renamed out of the way within its parent (a rename is atomic, so the name is free
// at once and a crash leaves either the old folder or the renamed one), then a marker
// file asks the deferred remover to delete the renamed tree in the background.

#include <string>
#include <string_view>

namespace fm {

// "<parent>/{name}" or, while that exists, "<parent>/{name0}", "<parent>/{name1}", ...
// Braces cannot occur in domain or account names, so the result never collides with a
// live entry.
std::string MoveAsideName(const std::string& parent, std::string_view name);

// Writes a folder-removal marker: the file "<program folder>/temp/<tick><tid><pid>.tmp"
// (created new, holding exactly `folder`, synced) renamed to the same name ending in
// ".del", so the remover never sees a half-written marker. Creates the temp folder when
// missing. False when the marker could not be written; nothing is left behind then.
bool WriteFolderRemovalMarker(const std::string& program_folder, const std::string& folder);

}  // namespace fm
