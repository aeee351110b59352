#pragma once
// The content of one mailbox folder: one file per message ("<name>.eml"), an index entry
// per message held in memory (and, for folders above kIndexThreshold messages, on disk as
// "idx1.dat"), the sorted views the services page through, the UID rules, appending and
// removing messages, flag updates and the untagged notices for IMAP4 sessions idling on
// the folder.
//
// One collection per folder exists in the whole process; sessions and deliveries obtain it
// from MailCollectionCache and hand it back when done.
//
// Views. The master list holds the entries in listing order and, once sorted, in date
// order; five more views order them by sender, recipient, subject, size and UID. Each is
// built and sorted only when first asked for and marked unsorted when the content changes.
// An order is named by a parameter text such as "sort=imap4;order=ascent" (see
// ParseSortOrder); a descending order counts positions from the end of the ascending view.
//
// Thread-safety: every public member takes the collection's lock for its whole run (idle
// notices are sent under it too), so any thread may call any member. Add and AddText write
// and sync the new file before they take it, and appends that arrive together are
// published together (one UID update and one folder sync for the group).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/safe_lock.h"
#include "mime/mime_tree.h"
#include "platform/group_commit.h"
#include "store/header_cache.h"
#include "store/mail_index.h"
#include "store/mail_sorting.h"

namespace fm {

class CMail;
class CMailStore;

// An IMAP4 session idling on a folder. SendIdleNotice is called with the collection's lock
// held and must not call back into the collection.
class IIdleSession {
 public:
  virtual void SendIdleNotice(std::string_view text) = 0;

 protected:
  ~IIdleSession() = default;
};

class CMailCollection {
 public:
  // `folder` is the folder directory; nothing is read until the first call.
  CMailCollection(std::string folder, CMailStore& store);
  // Writes the index when it changed since it was last written.
  ~CMailCollection();

  CMailCollection(const CMailCollection&) = delete;
  CMailCollection& operator=(const CMailCollection&) = delete;

  const std::string& Path() const { return folder_; }

  // Loads the folder: from "idx1.dat" when it is usable, else by listing its files. With
  // `parse` the subject, sender, recipient and flags of every entry are read as well; with
  // `updatecounts` the message count and size (and, after parsing, the unseen count) are
  // written to "mbxx.dat" and the index is written.
  void Init(bool parse, bool updatecounts);

  // The number of messages, loading as the view of `sort` needs.
  int get_Count(std::string_view sort);
  // The message at `index` of the view of `sort`; null when out of range or when its file
  // is gone (its entry is dropped then).
  std::shared_ptr<CMail> get_Items(int index, std::string_view sort);
  // Position of the message `name` (file name without ".eml") in the view of `sort`; 0
  // when absent.
  int get_Index(std::string_view name, std::string_view sort);
  // Position of `uid` in the UID view; when absent, with `nearest` the first position whose
  // UID is at least `uid` (the count when there is none), else -1.
  int get_IMAP4Index(std::uint32_t uid, bool nearest);
  // The message `name` (without ".eml"); null when unknown or its file is gone.
  std::shared_ptr<CMail> get_Item(std::string_view name);
  // Whether a message named "<stem>.<uid>" is in the folder: a message delivered again
  // under the name it was first stored with (a queue file processed twice after a crash).
  bool HasStem(std::string_view stem);
  // The "Message-ID" and "X-FMS-TRACKID" values of the message with the highest UID (the
  // duplicate check of a delivery); false when the folder is empty or that message cannot
  // be read. The message appended last is answered from memory.
  bool get_NewestIdentity(std::string& message_id, std::string& track_id);
  // Messages without \Seen; before headers were read, the unseen counter of "mbxx.dat".
  int get_UnreadEx();
  // Total size in kilobytes, each message rounded up to whole kilobytes.
  std::uint64_t get_TotalSizeX64();
  // A copy of the index entry at `index` of the view of `sort`; false when out of range.
  // Lets a service read UIDs, sizes, flags and dates without opening the files.
  bool get_Entry(int index, std::string_view sort, MailIndexEntry& out);
  // Copies of up to `count` entries of the view of `sort` from position `first` on, under
  // one lock: for commands that walk a whole folder. The number copied.
  std::size_t get_Entries(int first, std::size_t count, std::string_view sort, std::vector<MailIndexEntry>& out);
  // The UIDs of the UID view in order: what a command numbers the messages of the folder by.
  std::vector<std::uint32_t> get_Uids();
  // For each message a command numbered earlier (positions[i] in the UID view, holding
  // uids[i] then), its entry as it is now: out[i] is nullopt when it has left the folder.
  // Positions that still hold their UID answer at once; others are found by UID.
  void get_UidEntries(const std::vector<std::uint32_t>& positions, const std::vector<std::uint32_t>& uids,
                      std::vector<std::optional<MailIndexEntry>>& out);
  // The MIME tree of the message `entry` describes, each part with the header fields that
  // describe it (mime_tree.h), offsets counted in its file: from the folder's header cache,
  // else worked out from the file and added to the cache. `text`, when not empty, is the
  // file's content the caller read already. nullopt when the file is gone. The file is read
  // without the lock, so a large message holds up no other user of the folder.
  std::optional<MimePart> get_Structure(const MailIndexEntry& entry, std::string_view text = {});
  // get_Structure of many messages: the cached trees come from a few large reads of the
  // cache under one lock, the rest from their files one at a time without it.
  std::vector<std::optional<MimePart>> get_Structures(const std::vector<const MailIndexEntry*>& entries);

  // Appends the message file at `source` (any message: header, blank line, body) with
  // `flags`. `stem` (may be empty) names the new file "<stem>.<uid>"; otherwise the name is
  // built from the message's date. With `notspam` false the subject is marked "*SPAM* ".
  // Returns the stored message, or null when nothing was stored (the reason is logged).
  std::shared_ptr<CMail> Add(const std::string& source, int flags, std::string_view stem, bool notspam);
  // The same for a message held in memory.
  std::shared_ptr<CMail> AddText(std::string_view text, int flags, std::string_view stem, bool notspam = true);
  // AddText for a caller that needs only to know whether the message was stored (a
  // delivery): the stored file is not opened again.
  bool AppendText(std::string_view text, int flags, std::string_view stem, bool notspam);

  // Deletes the message `name`; false when it is unknown. With `dumpnow` the index is
  // written at once, else when next due.
  bool Remove(std::string_view name, bool dumpnow);
  // Deletes every message of the folder and starts its counters afresh.
  void RemoveAll();
  // Records new flags for the message `name` in its entry (the file itself is written by
  // WriteMessageFlags, mail_flags.h). False when the message is unknown.
  bool UpdateFlags(std::string_view name, int flags, bool dumpnow);
  // Marks `mail` (the message `name`) read: `flags` with \Seen go into its file and its
  // entry, and the folder's unseen counter drops by one. Every service that reads a message
  // on the user's behalf goes through here, so "mbxx.dat" agrees with the flags. False, with
  // the counter untouched, when the message is unknown or its entry was already read.
  bool MarkSeen(CMail& mail, std::string_view name, int flags, bool dumpnow);
  // Writes "idx1.dat" (more than kIndexThreshold messages) or deletes it.
  void DumpIndexEx();
  // Renumbers the UIDs 1, 2, 3, ... in date order, renaming the files, and returns the
  // next UID to hand out (count + 1). Run when a folder gets a new UIDVALIDITY.
  std::uint32_t ReCalcImap4UID();

  // Forgets everything loaded; the next call reads the folder afresh. For a folder that was
  // renamed or removed underneath its users.
  void Unload();

  void AddIdle(IIdleSession* session);
  void RemoveIdle(IIdleSession* session);

  // For MailCollectionCache, which calls these under its own lock.
  int& References() { return references_; }
  std::int64_t& LastRelease() { return last_release_ms_; }
  // Whether the folder was ever loaded, and its message count (0 when it was not).
  bool IsLoadedQuietly() const { return loaded_; }
  std::size_t CountQuietly() const { return count_hint_; }

 private:
  // The identity fields of the message appended last, by its name.
  struct AppendedIdentity {
    std::string name;
    std::string message_id;
    std::string track_id;
  };

  struct View {
    std::vector<MailIndexEntry*> items;
    bool built = false;
    bool sorted = false;
    bool positions_valid = false;
  };

  struct PendingAppend;
  // Takes the lock itself, once the file is written. The name of the stored message, or ""
  // when nothing was stored (the reason is logged).
  std::string StoreMessage(std::string_view message, int flags, std::string_view stem, bool notspam);
  std::shared_ptr<CMail> OpenStored(const std::string& name) const;
  // Returns once `mine` is published (or has failed), by this thread or another.
  void WaitForPublishing(PendingAppend& mine);
  // Takes the lock; publishes a group in one UID update and one folder sync.
  void PublishGroup(const std::vector<PendingAppend*>& group);
  // The lock is held: the entry, the index, the IDLE notice for a published message.
  void Published(const PendingAppend& append);
  // All of these expect the lock to be held.
  void Load(bool parse, bool updatecounts);
  void FullLoad(bool parse);
  bool LoadFromIndex();
  bool IndexMatchesFolder(const std::vector<MailIndexEntry>& entries) const;
  void LoadFromListing(bool parse);
  bool ParseEntries();
  void Clear();
  void WriteCounts(bool with_unseen);
  bool BuildEntry(const std::string& file, bool parse, MailIndexEntry& entry);
  void ReadHeaders(MailIndexEntry& entry, const CMail& mail);
  void Insert(std::unique_ptr<MailIndexEntry> entry);
  void Drop(MailIndexEntry* entry);
  void EnsureLoadedFor(const SortOrder& sort);
  View& Sorted(SortKey key);
  // The entry at `index` of the view of `order` (counted from the end when descending).
  MailIndexEntry* EntryAt(int index, const SortOrder& order);
  void NumberPositions(View& view, SortKey key);
  void BuildUidMap();
  MailIndexEntry* FindByName(std::string_view name);
  void EnsureNameMap();
  std::shared_ptr<CMail> OpenEntry(MailIndexEntry* entry);
  void NotifyIdle(const std::string& text);
  void WriteIndexNow();
  std::string FilePath(std::string_view name) const;
  // Opens the header cache on first use, dropping the records of messages not listed.
  void OpenHeaderCache();
  // The tree of `entry` worked out from `text` (its file's content; read here when empty)
  // and put into the cache; nullopt when the file is gone. Takes the lock itself.
  std::optional<MimePart> StructureFromFile(const MailIndexEntry& entry, std::string_view text);

  const std::string folder_;
  CMailStore& store_;
  CCriticalSection lock_;

  // Appends waiting to be published, and the one publishing now.
  std::mutex append_lock_;
  platform::GroupCommit<PendingAppend> appends_;

  std::vector<std::unique_ptr<MailIndexEntry>> master_;
  View views_[kSortKeys];  // views_[0] mirrors master_ in date order once sorted
  // Ordered, so that the names "<stem>.<uid>" of one stem sit together (HasStem).
  std::map<std::string_view, MailIndexEntry*, std::less<>> by_name_;
  bool by_name_valid_ = false;
  std::unordered_map<std::uint32_t, int> uid_positions_;
  bool uid_map_valid_ = false;
  std::vector<IIdleSession*> idle_;
  AppendedIdentity appended_;
  CHeaderCache header_cache_;

  std::atomic<bool> loaded_ = false;
  bool parsed_ = false;
  bool index_dirty_ = false;
  int failures_ = 0;
  std::atomic<std::size_t> count_hint_ = 0;  // read by the cache without the lock

  int references_ = 0;
  std::int64_t last_release_ms_ = 0;
};

}  // namespace fm
