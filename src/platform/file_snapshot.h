#pragma once
// Small files and folder listings that every message reads again (domain and account
// records, settings files, the list of domain folders) kept in memory, each checked against
// the disk with one stat per read instead of being opened and read each time.
//
// The check compares the file's identity, size and modification and change times. File
// times are taken from a clock that advances in steps, so a write in the same step as an
// earlier read would leave the times unchanged: a copy read less than a second after the
// file last changed is never trusted, and the file is read again until it has been quiet
// for that long. Edits made by another process (the admin tool, an editor, a rename into
// place) are therefore seen at the next read, as without the cache.
//
// Within a LookupScope, one step's reads (a policy check, one delivery) go further: each
// path is checked against the disk once per step (a second at most), and a setting whose
// folder is missing, or absent from the quiet folder's cached listing, costs no call of its
// own. A folder's listing is trusted by the same rule as a file's copy: the folder's times
// change with every name added, removed or renamed in it.
//
// Thread-safety: may be called from any thread; a scope belongs to the thread that made it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_util.h"

namespace fm::platform {

// One step's view of the records and settings it reads. A step that opens the same domain,
// account or settings file several times (the sender and recipient checks, the filters, the
// delivery) sees them as they were when it first looked, as if it had read each once at its
// start and passed it along: while a scope is alive on this thread, the outcome of each
// path's stat (missing included) is remembered until the scope ends, for a second at most.
// Changes made by other threads and processes during the step are seen by the next step,
// or a second after the step first looked. A change this thread makes through the helpers
// of file_util.h or the store's record and folder writers calls ForgetLookups, so a step
// reads back what it wrote. Scopes nest; the outermost one counts.
class LookupMemo;

class LookupScope {
 public:
  LookupScope();
  // A scope that starts from, and adds to, what earlier steps of one task saw (see
  // LookupMemo). Inside another scope it simply joins that one.
  explicit LookupScope(LookupMemo& memo);
  ~LookupScope();
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;

 private:
  bool outermost_ = false;
};

// What the scopes of one task's successive steps have seen, such as the sender, recipient
// and end-of-data checks of one SMTP transaction, so that the task looks at each record
// once. The view is dropped when it is a second old, so a slow task looks again; a new
// task starts with a new memo. One step at a time: the steps may run on different
// threads, but never two at once, and a step's scope ends before the step hands the task
// on (posts its reply), since the memo may be gone by the time the next step begins.
class LookupMemo {
 public:
  LookupMemo();
  ~LookupMemo();
  LookupMemo(LookupMemo&&) noexcept;
  LookupMemo& operator=(LookupMemo&&) noexcept;

 private:
  friend class LookupScope;
  friend void HandOnLookups(const std::string& key, LookupMemo memo);
  struct State;
  std::unique_ptr<State> state_;
};

// Drops what the current thread's scope remembers; no effect without a scope. Called by
// every helper that creates, replaces, renames or removes a file or folder.
void ForgetLookups();

// Hands `memo` on to the task that continues this one under `key`, a name both know: the
// queue file's stem, so that the delivery of a message starts from what its reception saw.
// A memo not taken within its second is dropped.
void HandOnLookups(const std::string& key, LookupMemo memo);
// The memo handed on under `key`, or an empty one.
LookupMemo TakeLookups(const std::string& key);

// As ReadWholeFile. Files larger than 64 KB are read but not kept.
ReadStatus ReadFileCached(const std::string& path, std::string& out, std::size_t max_bytes = SIZE_MAX);

// As ReadFileCached for "<folder>/<name>", for the many optional files of a settings folder,
// most of which do not exist: within a scope, a missing folder answers for all of its files
// and a quiet folder's cached listing for the names it lacks.
ReadStatus ReadFileInFolderCached(const std::string& folder, const std::string& name, std::string& out,
                                  std::size_t max_bytes = SIZE_MAX);

// Whether `path` is a folder, checked once per scope.
bool FolderExistsCached(const std::string& path);

// The names of the sub-folders of `folder` (not "." and ".."), in no particular order.
// False (errno set) when the folder cannot be read.
bool ListFoldersCached(const std::string& folder, std::vector<std::string>& out);

}  // namespace fm::platform
