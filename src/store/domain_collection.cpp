/*
 * Keeps the domains of the data folder in a NamedListing that calls Load for its names and
 * OpenOwned for each object, next to loose objects opened by name before any listing exists and a
 * retired list. Adopt decides whether a newly opened domain joins the listing or stays loose, and
 * Retire detaches an object from this collection but keeps it alive. Create, used by Add and
 * AddAlias, writes the folder and record, reopens the domain and adopts it.
 */
#include "store/domain_collection.h"

#include <algorithm>
#include <cerrno>

#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/folder_removal.h"
#include "store/records.h"
#include "store/store.h"

namespace fm {

namespace {

// The part of a name or address that names the domain: after the first "@".
std::string_view DomainPart(std::string_view name_or_address) {
  const std::size_t at = name_or_address.find('@');
  return at == std::string_view::npos ? name_or_address : name_or_address.substr(at + 1);
}

}  // namespace

CDomainCollection::CDomainCollection(CStore& store)
    : store_(store),
      listing_([this] { return Load(); }, [this](const std::string& name) { return OpenOwned(name); }) {}

CDomainCollection::~CDomainCollection() = default;

std::vector<NamedListing<CDomain>::Entry> CDomainCollection::Load() {
  std::vector<std::string> names;
  // With a filter only one folder is looked up, and an invalid filter gives an empty listing
  // rather than an error.
  if (!filter_.empty()) {
    if (IsValidDomainName(filter_)) {
      std::string found = FindChildFolder(store_.DataFolder(), filter_);
      if (!found.empty()) names.push_back(std::move(found));
    }
  } else {
    // Folders whose names fail the domain rule are skipped, so stray folders never become entries.
    for (std::string& name : ListChildFolders(store_.DataFolder()))
      if (IsValidDomainName(name)) names.push_back(std::move(name));
  }
  std::vector<NamedListing<CDomain>::Entry> entries;
  for (std::string& name : names) {
    // A domain opened before the listing existed becomes the listed object, so one name
    // never has two objects in this collection.
    std::unique_ptr<CDomain> domain =
        listing_.TakeLoose([&](const CDomain& d) { return d.FolderName() == name; });
    entries.push_back({std::move(name), std::move(domain)});
  }
  return entries;
}

std::unique_ptr<CDomain> CDomainCollection::OpenOwned(std::string_view name) {
  std::unique_ptr<CDomain> domain = CDomain::Open(store_, name);
  // Setting owner_ lets a later CDomain::Update rename this entry through RenameEntry.
  if (domain) domain->owner_ = this;
  return domain;
}

int CDomainCollection::get_Count(bool ascending) { return listing_.Count(ascending); }

std::string CDomainCollection::get_Name(int index) { return listing_.Name(index); }

CDomain* CDomainCollection::get_Item(int index) { return listing_.Item(index); }

CDomain* CDomainCollection::get_ItemByName(std::string_view name_or_address) {
  const std::string_view name = DomainPart(name_or_address);
  if (!IsValidDomainName(name)) return nullptr;
  if (listing_.Loaded()) return listing_.ItemNamed(name);
  // Before any listing exists, a domain opened earlier is reused when its folder or record name
  // matches without regard to case, so repeated lookups do not open a second object.
  CDomain* kept = listing_.FindLoose([&](const CDomain& d) {
    return EqualsIgnoreCase(d.FolderName(), name) || EqualsIgnoreCase(d.get_Name(), name);
  });
  return kept ? kept : Adopt(CDomain::Open(store_, name));
}

CDomain* CDomainCollection::Adopt(std::unique_ptr<CDomain> domain) {
  if (!domain) return nullptr;
  domain->owner_ = this;
  std::string name = domain->FolderName();
  // A domain joins the listing only when one is loaded and the filter admits it; otherwise it
  // stays loose until Load takes it over.
  const bool listed = listing_.Loaded() && (filter_.empty() || EqualsIgnoreCase(filter_, name));
  return listed ? listing_.Insert(std::move(name), std::move(domain)) : listing_.KeepLoose(std::move(domain));
}

void CDomainCollection::Retire(std::unique_ptr<CDomain> domain) {
  if (!domain) return;
  // Clearing owner_ stops a retired domain from renaming entries here when it is updated later.
  domain->owner_ = nullptr;
  retired_.push_back(std::move(domain));
}

CDomain* CDomainCollection::Create(std::string_view name, const DomainRecord& record) {
  if (!IsValidDomainName(name)) return nullptr;
  const std::string& data = store_.DataFolder();
  if (!FindChildFolder(data, name).empty()) return nullptr;
  if (!platform::MakeFolders(data)) return nullptr;
  const std::string folder = data + "/" + std::string(name);
  if (!CreateFolder(folder)) return nullptr;
  // The data folder is synced after the record is written so the new entry survives a crash;
  // either failure removes the folder just made.
  if (!CreateRecordFile(DomainRecordPath(folder), EncodeDomainRecord(record)) ||
      !platform::SyncFolder(data)) {
    RemoveCreatedFolder(folder);
    return nullptr;
  }
  // Reopening reads back the record just written and checks it the way any later open will.
  std::unique_ptr<CDomain> domain = CDomain::Open(store_, name);
  if (!domain) {
    RemoveCreatedFolder(folder);
    return nullptr;
  }
  return Adopt(std::move(domain));
}

CDomain* CDomainCollection::Add(std::string_view name, int32_t maxusers, int32_t maxmessagesize,
                                int32_t maxmbxsize, int32_t isenabled, int32_t isalias,
                                std::string_view option, uint32_t flags) {
  DomainRecord record;
  record.domain = std::string(name);
  record.isenabled = isenabled;
  record.maxusers = std::max(maxusers, 0);
  record.maxmessagesize = std::max(maxmessagesize, 0);
  record.maxmbxsize = std::max(maxmbxsize, 0);
  record.isalias = isalias;
  record.option = std::string(option);
  record.flags = flags | kDomainSizeUnitFlag;
  return Create(name, record);
}

CDomain* CDomainCollection::AddAlias(std::string_view name, std::string_view realname) {
  if (!IsValidDomainName(realname) || FindChildFolder(store_.DataFolder(), realname).empty()) return nullptr;
  DomainRecord record;
  record.domain = std::string(name);
  record.isalias = 1;
  record.option = std::string(realname);
  record.flags = kDomainSizeUnitFlag;
  return Create(name, record);
}

bool CDomainCollection::Remove(std::string_view name) {
  if (!IsValidDomainName(name)) return false;
  const std::string& data = store_.DataFolder();
  const std::string folder_name = FindChildFolder(data, name);
  if (folder_name.empty()) return false;
  // Renaming aside makes the domain vanish in one step; deletion is left to the deferred remover,
  // found through the marker.
  const std::string aside = MoveAsideName(data, folder_name);
  if (!platform::RenameDurable(data + "/" + folder_name, aside)) return false;

  // Both the listed and any loose object of the folder are retired, not destroyed, so pointers
  // already handed out stay valid.
  Retire(listing_.Take(folder_name));
  Retire(listing_.TakeLoose([&](const CDomain& d) { return d.FolderName() == folder_name; }));
  if (!WriteFolderRemovalMarker(store_.ProgramFolder(), aside))
    store_.ReportError(static_cast<uint32_t>(errno), "Failed to queue the removal of " + aside);
  return true;
}

void CDomainCollection::put_Filter(std::string_view name) {
  if (name == filter_) return;
  filter_ = std::string(name);
  // The dropped objects are retired to keep earlier pointers valid; the next get_Count reloads
  // under the new filter.
  for (std::unique_ptr<CDomain>& domain : listing_.Drop()) Retire(std::move(domain));
}

void CDomainCollection::RenameEntry(std::string_view oldname, std::string_view newname) {
  listing_.Rename(oldname, newname);
}

}  // namespace fm
