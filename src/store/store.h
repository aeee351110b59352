#pragma once
// What every object of the mail store needs: where the program and data folders are, the
// password cipher of the installation and where errors go. Also the few file routines the
// domain and account classes share: reading and writing their fixed-size records and
// finding a child folder by name without regard to case.
//
// Names compare without regard to ASCII case everywhere in the store, but Linux file names
// are case-sensitive. Folders keep the case of the name they were created with; a lookup
// tries that exact name first and only then scans the parent for a case-insensitive match,
// so the common path costs one stat and a differently-cased address still finds its
// account.
//
// Thread-safety: a CStore is read-only after construction and may be shared by threads;
// the objects built on it belong to one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/password_cipher.h"

namespace fm {

class CConfig;
class CEventLog;

class CStore {
 public:
  // `log` may be null: errors then go to the system event log (platform::ReportEvent).
  CStore(std::string program_folder, std::string data_folder, PasswordCipher cipher,
         CEventLog* log = nullptr);

  // Data folder from "storage/datafolder" (config.GetDataFolder()), cipher key from
  // <program folder>/conf/password.key (created when missing). No event log attached.
  static CStore FromConfig(const CConfig& config, CEventLog* log = nullptr);

  const std::string& ProgramFolder() const { return program_folder_; }
  const std::string& DataFolder() const { return data_folder_; }
  const PasswordCipher& Cipher() const { return cipher_; }
  CEventLog* Log() const { return log_; }

  // An error with its system error code (errno, or 500 for a damaged record), to the
  // journal when a log is attached, else to the system event log.
  void ReportError(uint32_t code, std::string_view text) const;

 private:
  std::string program_folder_;
  std::string data_folder_;
  PasswordCipher cipher_;
  CEventLog* log_;
};

// kFailed has been logged already; kShort is left to the caller, which names the record.
enum class RecordRead { kOk, kMissing, kFailed, kShort };

// Reads the first `size` bytes of a record file into `out`. A file that does not exist
// (or whose folder does not) is kMissing and logs nothing: the domain or account simply
// does not exist. Any other open error is retried once after 50 ms, since a writer may
// hold the file for an instant; if it persists, `open_error` followed by the path is logged
// with errno and the result is kFailed. A file shorter than `size` (or unreadable after
// opening) is kShort.
RecordRead ReadRecordFile(const CStore& store, const std::string& path, std::size_t size,
                          std::string_view open_error, std::string& out);

// Reads the record file `file_name` of the sub-folder of `parent` called `name`, found as
// FindChildFolder finds it: the folder of exactly that name is tried first, so a record
// whose folder keeps the looked-up case costs one look at the disk. `folder_name` receives
// the folder's actual name. kMissing when there is no such folder or no record in it.
RecordRead ReadChildRecord(const CStore& store, const std::string& parent, std::string_view name,
                           std::string_view file_name, std::size_t size, std::string_view open_error,
                           std::string& folder_name, std::string& out);

// Creates `path`, which must not exist yet, with `bytes` written in one call and synced,
// then syncs its folder so the name survives a power cut. False when any step fails (a
// file that was created is removed again).
bool CreateRecordFile(const std::string& path, std::string_view bytes);

// Overwrites the start of an existing record file in one write and syncs it. The file is
// never created here: a record that vanished means its owner was removed meanwhile.
bool RewriteRecordFile(const std::string& path, std::string_view bytes);

// The name of the sub-folder of `parent` called `name`: `name` itself when that exists,
// else the first entry that equals it without regard to case, else "".
std::string FindChildFolder(const std::string& parent, std::string_view name);

// Names of the sub-folders of `parent` (not "." and ".."), in no particular order. Empty
// when the folder cannot be read.
std::vector<std::string> ListChildFolders(const std::string& parent);

// The last modification time of `path` (following links); false when it cannot be read.
// Linux file systems do not reliably report creation times, so the store dates its files
// by this one.
bool ModificationTime(const std::string& path, std::chrono::system_clock::time_point& out);

// Creates one folder (mode 0700). True when it was created by this call; false when it
// already existed or could not be made (errno tells which).
bool CreateFolder(const std::string& path);

// Removes a folder this process has just created, with whatever it put in it.
void RemoveCreatedFolder(const std::string& path);

}  // namespace fm
