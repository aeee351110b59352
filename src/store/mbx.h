#pragma once
// One mailbox folder of a user: a directory in the user's mbx folder holding the message
// files, the status record "mbxx.dat" (mbx_status.h) and, for big folders, "idx1.dat".
// IMAP4, POP3, local delivery and remote administration reach a folder's messages only
// through this class and CMBXCollection.
//
// Folder names. A folder's directory name is its display name with every byte that is not
// an ASCII letter or digit (and not one of the caller's extra safe characters) written as
// "%xx" (EscapeName, folder_names.h); IMAP4 keeps "./\" literal, so its hierarchy levels
// are flat names like "Work.2024" in the one mbx folder. Only directory names passing
// IsValidMbxName count as folders. Names compare without regard to ASCII case.
//
// Thread-safety: a CMBX belongs to one thread at a time. Several CMBX objects (in any
// threads) may stand for the same folder: they share its CMailCollection through the
// collection cache and its counters through the lock on "mbxx.dat".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/mail_collection_cache.h"
#include "store/mbx_status.h"

namespace fm {

class CMailCollection;
class CMailStore;
class CMBXCollection;

// Paths stay within the limit every client and tool of the store has always relied on.
inline constexpr std::size_t kMaxMbxPath = 260;
inline constexpr std::size_t kMaxMbxName = 256;
// Extra characters IMAP4 keeps literal when it turns a mailbox name into a directory name.
inline constexpr std::string_view kImapNameSafeChars = "./\\";

struct DefaultMbxFolder {
  const char* name;             // directory name
  std::uint32_t create_flags;   // when the collection creates the folder
  std::uint32_t missing_flags;  // when an existing folder of this name lacks "mbxx.dat"
};
inline constexpr std::size_t kDefaultMbxFolderCount = 5;
// In this order: a fresh folder's UIDVALIDITY is the time plus its position here.
inline constexpr DefaultMbxFolder kDefaultMbxFolders[kDefaultMbxFolderCount] = {
    // clang-format off
    {"Inbox",           0x4B, 0x4B},
    {"Drafts",          0x43, 0x03},
    {"Deleted%20Items", 0x63, 0x23},
    {"Sent%20Items",    0x43, 0x03},
    {"Junk",            0x43, 0x03},
    // clang-format on
};
inline constexpr std::string_view kInboxName = "Inbox";
inline constexpr std::string_view kJunkName = "Junk";

// 1 to kMaxMbxName characters, each an ASCII letter or digit, "_", "-", ".", "%" or blank,
// and not ending in "." (which also rules out "." and ".."). Anything else in the mbx
// folder (moved-aside "{name}" folders among them) is not a mailbox folder.
bool IsValidMbxName(std::string_view name);
// Position of `name` in kDefaultMbxFolders (compared without regard to case), or -1.
int DefaultMbxIndex(std::string_view name);

// The fields put_Status may set; the others stay as they are.
struct MbxStatusChange {
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> recent;
  std::optional<std::uint32_t> size_kb;
  std::optional<std::uint32_t> flags;
  std::optional<std::int64_t> created;
};

class CMBX {
 public:
  // `folder_path` is the folder directory; its last component is the name. Makes sure
  // "mbxx.dat" exists and holds valid counters: a missing record is rebuilt from the
  // messages (which are renumbered 1, 2, 3, ... under a new UIDVALIDITY), a record whose
  // counters are marked invalid is recounted. `owner` (may be null) is the collection
  // whose listing follows a Rename.
  CMBX(std::string folder_path, CMailStore& store, CMBXCollection* owner = nullptr);
  ~CMBX();

  CMBX(const CMBX&) = delete;
  CMBX& operator=(const CMBX&) = delete;

  const std::string& get_Name() const { return name_; }
  const std::string& get_Path() const { return path_; }
  // The name as the user wrote it (the directory name unescaped).
  std::string get_DisplayName() const;

  // The folder's messages, taken from the collection cache on first use and held until
  // Refresh or destruction.
  CMailCollection& get_Items();
  // Hands the collection back to the cache and takes it again.
  void Refresh();

  // The status flags. A default folder always reads as a system folder (0x01 and 0x02
  // added when 0x01 is missing in the file), so it can be neither renamed nor removed
  // whatever its record says. Without a readable record only that rule applies.
  std::uint32_t get_Flags() const;
  // Writes the flags word as given. False when the record cannot be written.
  bool put_Flags(std::uint32_t flags);
  // Size in kilobytes and unseen count; 0 without a readable record.
  std::uint32_t get_Size() const;
  std::uint32_t get_Unseen() const;
  // The whole record; all zero when it cannot be read.
  MbxStatus get_Status() const;
  bool put_Status(const MbxStatusChange& change);

  // See MbxStatusFile: the next UID (0 when the record cannot be opened) and the counters.
  std::uint32_t NextUID();
  bool AddCounts(int count, int unseen, int recent, std::int64_t bytes);
  bool SubCounts(int count, int unseen, int recent, std::int64_t bytes);
  bool MarkUnseen() { return AddCounts(0, 1, 0, 0); }
  bool MarkSeen() { return SubCounts(0, 1, 0, 0); }

  // Renames the directory to `newname` (a directory name) beside the current one. False,
  // with nothing changed, for a system folder, an invalid name, a path of kMaxMbxPath or
  // more, a name another folder already has (in any case) or a failed move.
  bool Rename(std::string_view newname);

 private:
  friend class CMBXCollection;

  void EnsureStatus();
  // Drops the collection reference of a folder that was removed.
  void Detach();

  std::string path_;
  std::string name_;
  CMailStore& store_;
  CMBXCollection* owner_;
  std::uint32_t missing_flags_ = 0;  // flags a rebuilt record starts with
  MbxStatusFile status_;
  MailCollectionRef items_;
};

}  // namespace fm
