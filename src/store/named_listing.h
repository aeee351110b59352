#pragma once
// The part CDomainCollection and CUserCollection share: a listing of names read lazily,
// sorted by byte value, whose objects are opened only when first asked for, plus the
// objects the collection owns without their being listed ("loose": opened before the
// listing existed, or outside the current filter). Handed-out pointers must outlive
// listing changes, so nothing here destroys an object: whatever leaves the listing is
// given back to the collection to keep.
//
// The collection plugs in how to read the listing and how to open one name; it keeps its
// own filters and decides which objects are listed.
//
// Thread-safety: none; it belongs to its collection.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_util.h"

namespace fm {

template <class T>
class NamedListing {
 public:
  struct Entry {
    std::string name;
    std::unique_ptr<T> obj;
  };
  // Reads the listing; the entries may come back in any order.
  using Loader = std::function<std::vector<Entry>()>;
  // Opens the object of a listed name; null when it cannot be opened.
  using Opener = std::function<std::unique_ptr<T>(const std::string& name)>;

  NamedListing(Loader load, Opener open) : load_(std::move(load)), open_(std::move(open)) {}
  NamedListing(const NamedListing&) = delete;
  NamedListing& operator=(const NamedListing&) = delete;

  bool Loaded() const { return loaded_; }

  // Loads on first use; asking with the other direction re-sorts.
  int Count(bool ascending) {
    if (!loaded_) {
      ascending_ = ascending;
      Load();
    } else if (ascending != ascending_) {
      ascending_ = ascending;
      Sort();
    }
    return static_cast<int>(entries_.size());
  }

  // "" out of range.
  std::string Name(int index) {
    const Entry* entry = At(index);
    return entry ? entry->name : std::string();
  }

  // Opened on first use; null out of range or when it cannot be opened.
  T* Item(int index) {
    Entry* entry = At(index);
    if (!entry) return nullptr;
    if (!entry->obj) entry->obj = open_(entry->name);
    return entry->obj.get();
  }

  // Looks in the listing as it stands (without loading it), the name compared without
  // regard to case; null when not listed or when it cannot be opened.
  T* ItemNamed(std::string_view name) {
    const int index = Find(name);
    return index < 0 ? nullptr : Item(index);
  }

  // Adds an object that belongs in the loaded listing.
  T* Insert(std::string name, std::unique_ptr<T> obj) {
    T* raw = obj.get();
    entries_.push_back(Entry{std::move(name), std::move(obj)});
    Sort();
    return raw;
  }

  // Takes the entry of exactly this name out of the listing; its object (null when never
  // opened or not listed) goes back to the caller.
  std::unique_ptr<T> Take(std::string_view name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->name == name) {
        std::unique_ptr<T> obj = std::move(it->obj);
        entries_.erase(it);
        return obj;
      }
    }
    return nullptr;
  }

  void Rename(std::string_view oldname, std::string_view newname) {
    const int index = Find(oldname);
    if (index < 0) return;
    entries_[static_cast<std::size_t>(index)].name = std::string(newname);
    Sort();
  }

  // Empties the listing so the next use reads it again; the objects it held go back to the
  // caller.
  std::vector<std::unique_ptr<T>> Drop() {
    std::vector<std::unique_ptr<T>> objs;
    for (Entry& entry : entries_)
      if (entry.obj) objs.push_back(std::move(entry.obj));
    entries_.clear();
    loaded_ = false;
    return objs;
  }

  T* KeepLoose(std::unique_ptr<T> obj) {
    T* raw = obj.get();
    loose_.push_back(std::move(obj));
    return raw;
  }

  template <class Match>
  T* FindLoose(Match match) const {
    for (const std::unique_ptr<T>& obj : loose_)
      if (match(*obj)) return obj.get();
    return nullptr;
  }

  // Takes the first loose object that matches; null when none does.
  template <class Match>
  std::unique_ptr<T> TakeLoose(Match match) {
    auto it = std::find_if(loose_.begin(), loose_.end(),
                           [&](const std::unique_ptr<T>& obj) { return match(*obj); });
    if (it == loose_.end()) return nullptr;
    std::unique_ptr<T> obj = std::move(*it);
    loose_.erase(it);
    return obj;
  }

 private:
  void Load() {
    entries_ = load_();
    loaded_ = true;
    Sort();
  }

  void Sort() {
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      return ascending_ ? a.name < b.name : b.name < a.name;
    });
  }

  int Find(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (EqualsIgnoreCase(entries_[i].name, name)) return static_cast<int>(i);
    return -1;
  }

  Entry* At(int index) {
    if (!loaded_) Load();
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
    return &entries_[static_cast<std::size_t>(index)];
  }

  Loader load_;
  Opener open_;
  bool loaded_ = false;
  bool ascending_ = true;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<T>> loose_;
};

}  // namespace fm
