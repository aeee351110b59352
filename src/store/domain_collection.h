#pragma once
// All domains of the data folder. The listing (names only) is read lazily on the first
// get_Count and kept until a filter change drops it; a CDomain is created only when an
// entry is first asked for, so listing many domains reads no record.
//
// Ownership: the collection owns every CDomain it hands out. A returned pointer stays
// valid as long as the collection lives, even after its entry is removed from the listing
// or the listing is dropped (such objects are kept aside, not destroyed).
//
// Thread-safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/named_listing.h"

namespace fm {

class CStore;
class CDomain;
struct DomainRecord;

class CDomainCollection {
 public:
  explicit CDomainCollection(CStore& store);
  ~CDomainCollection();
  CDomainCollection(const CDomainCollection&) = delete;
  CDomainCollection& operator=(const CDomainCollection&) = delete;

  // Lists the domain folders on first use (every sub-folder of the data folder whose name
  // is a valid domain name; with a filter, only the folder of that name) and returns their
  // number. Names are sorted by byte value, ascending or descending; asking with the other
  // direction re-sorts the listing.
  int get_Count(bool ascending = true);
  // The listed name at `index` without opening the domain; "" out of range.
  std::string get_Name(int index);
  // The domain at a listing position, opened on first use; null out of range or when the
  // domain cannot be opened.
  CDomain* get_Item(int index);
  // A domain name, or an address (the part after the first "@" is used). Searches the
  // listing without regard to case; when the listing was never loaded, opens the domain
  // directly and keeps it. Null when the domain cannot be opened.
  CDomain* get_ItemByName(std::string_view name_or_address);

  // Creates "<data folder>/<name>" and its domain.dat (never overwriting an existing
  // record; a name that exists in another case is refused too), adds it to the listing and
  // returns it. Negative limits are stored as 0 and flags always get 0x40. Null on failure,
  // in which case a folder made by this call is removed again.
  CDomain* Add(std::string_view name, int32_t maxusers, int32_t maxmessagesize, int32_t maxmbxsize,
               int32_t isenabled, int32_t isalias, std::string_view option, uint32_t flags);
  // An alias domain of the existing domain `realname`: record with isalias 1, option
  // `realname`, flags 0x40. Null when the real domain's folder does not exist or creation
  // fails.
  CDomain* AddAlias(std::string_view name, std::string_view realname);
  // Moves the domain folder aside ("{name}", "{name0}", ...) and asks the deferred remover
  // to delete it. False, with the domain untouched, when it does not exist or the move
  // fails. A failure to write the removal marker is logged but still counts as removed:
  // the domain is gone and only the space is not yet reclaimed.
  bool Remove(std::string_view name);

  // Restricts the listing to one name ("" lists everything); a change drops the listing.
  void put_Filter(std::string_view name);
  const std::string& get_Filter() const { return filter_; }

  // Replaces a listed name after a domain changed its name (CDomain::Update calls this for
  // the domains this collection owns).
  void RenameEntry(std::string_view oldname, std::string_view newname);

 private:
  std::vector<NamedListing<CDomain>::Entry> Load();
  std::unique_ptr<CDomain> OpenOwned(std::string_view name);
  CDomain* Adopt(std::unique_ptr<CDomain> domain);
  void Retire(std::unique_ptr<CDomain> domain);
  CDomain* Create(std::string_view name, const DomainRecord& record);

  CStore& store_;
  std::string filter_;
  NamedListing<CDomain> listing_;
  // Dropped from the listing or removed: kept so handed-out pointers stay valid.
  std::vector<std::unique_ptr<CDomain>> retired_;
};

}  // namespace fm
