#pragma once
// The mailbox folders of one user: every valid sub-folder of the user's mbx folder (see
// IsValidMbxName, mbx.h). Creating the collection creates the mbx folder and the five
// default folders when they are missing, so every user always has an Inbox.
//
// Names here are directory names (display names escaped by the caller, EscapeName in
// folder_names.h) and compare without regard to ASCII case.
//
// Ownership: the collection owns every CMBX it hands out. A returned pointer stays valid
// as long as the collection lives, even after its folder was renamed or removed.
//
// Thread-safety: none; a collection belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CMailStore;
class CMBX;

class CMBXCollection {
 public:
  // Creates `mbx_folder` and the default folders that do not exist yet. A default folder
  // that cannot be created is reported to the store's log and left out.
  CMBXCollection(std::string mbx_folder, CMailStore& store);
  ~CMBXCollection();

  CMBXCollection(const CMBXCollection&) = delete;
  CMBXCollection& operator=(const CMBXCollection&) = delete;

  const std::string& get_Path() const { return path_; }

  // Lists the folders on first use (directory order) and returns their number. Folders
  // listed before keep their position and object.
  int get_Count();
  // The folder at a listing position, opened on first use; null out of range.
  CMBX* get_Item(int index);
  // The folder called `name`: from the listing, else from the disk (then it joins the
  // listing). Null for an invalid name or a folder that does not exist.
  CMBX* get_ItemByName(std::string_view name);
  // Forgets the listing so the next get_Count reads the mbx folder again (folders other
  // sessions created or removed meanwhile); folders still there keep their objects.
  void Drop();

  // Creates the folder `name` with a fresh "mbxx.dat" holding `flags` (plus valid-counters)
  // and UIDVALIDITY = now + `index`, and lists it. Null when the name is invalid, too long
  // for the path limit or already taken (in any case), or the record cannot be written
  // (the new directory is removed again then). Throws std::system_error when the directory
  // cannot be created, so the caller can tell a failed create from a refused one.
  CMBX* Add(std::string_view name, std::uint32_t flags, int index);
  // Moves the folder aside to "{name}" (or "{name0}", "{name1}", ...) in the mbx folder,
  // drops it from the listing and hands it to deferred removal. False for a system folder,
  // an unknown folder or a failed move.
  bool Remove(std::string_view name);

  // Copies the message `message` (file name without ".eml") of folder `fromfolder` into
  // `tofolder` with its flags and name stem under a new UID, stored in `newuid` when given;
  // with `move` the source message is deleted afterwards. False when either folder or the
  // message does not exist or the copy could not be stored.
  bool CopyMessage(std::string_view fromfolder, std::string_view message, std::string_view tofolder,
                   bool move, std::uint32_t* newuid = nullptr);
  // Moves every message of "Junk" whose From field is exactly `address` (ignoring case and
  // surrounding blanks, ",", ";", "<" and ">") to "Inbox". Returns how many were moved.
  int ReleaseFromJunk(std::string_view address);
  // The names of the messages of "Junk" whose header field `field` is exactly `address`,
  // compared as ReleaseFromJunk compares From. Names, not positions: moving messages
  // changes the folder under the positions.
  std::vector<std::string> JunkMessagesBy(std::string_view field, std::string_view address);
  // Sum of all folders' sizes in kilobytes, capped at kMaxMbxSizeKb.
  std::uint32_t get_TotalSize();

  // For CMBX::Rename of a folder this collection handed out.
  void RenameEntry(std::string_view oldname, std::string_view newname);

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<CMBX> mbx;  // opened on first use
  };

  void Load();
  int Find(std::string_view name) const;
  CMBX* Open(Entry& entry);

  const std::string path_;
  CMailStore& store_;
  std::vector<Entry> entries_;
  bool loaded_ = false;
  // Folders removed or no longer listed: kept so handed-out pointers stay valid.
  std::vector<std::unique_ptr<CMBX>> retired_;
};

}  // namespace fm
