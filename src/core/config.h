#pragma once
// The configuration store: every setting as text, keyed by a path-like name, kept in the
// fixed order of config_defaults.cpp. Loaded once from conf/config.txt and the list files
// beside it, completed with defaults and written back at once, so the file always lists
// every key. Reads never touch the disk; a set with save writes the files before it
// returns, so a change is on disk when the caller sees success.
//
// Thread-safety: every public member may be called from any thread. Reads share a lock;
// sets hold it exclusively through the save, so no reader sees a half-written value and
// no two threads write the files at once.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/report_templates.h"
#include "core/swmrg.h"
#include "core/text_util.h"

namespace fm {

// The separator between the operator's free text at the head of config.txt and the keys.
inline constexpr std::string_view kConfigSeparator = "\r\n#\r\n\r\n";
// A list file larger than this is not loaded (its built-in rows are used and the file is
// left alone on disk); lists are edited by people and never come near this size.
inline constexpr std::size_t kMaxListFileBytes = 64u << 20;

class CConfig {
 public:
  // How a store is opened: the server completes and rewrites the files at load; a tool
  // that only looks (while a server may be running and saving) leaves them alone.
  enum class LoadMode { kLoadAndSave, kLoadOnly };

  // Loads "<program_folder>/conf/config.txt" and the list files, then saves (unless
  // kLoadOnly). Runs before any other thread uses the object, so it takes no lock.
  // Never throws on bad files.
  explicit CConfig(std::string program_folder, LoadMode mode = LoadMode::kLoadAndSave);

  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // Whether `key` is one of the known settings.
  bool HasKey(std::string_view key) const { return Find(key) != nullptr; }

  // The value trimmed of blanks; empty text for an unknown key. "storage/datafolder"
  // reads as "<program folder>/data" when empty; the two connection-count lists get a
  // catch-all row appended when they have none.
  std::string GetString(std::string_view key) const;
  // The leading decimal integer of GetString (0 when there is none).
  // "webmail/sessiontimeout" never reads below 10.
  int GetInt(std::string_view key) const;
  // "storage/datafolder" as GetString reads it.
  std::string GetDataFolder() const;

  // Returns 1 when the key exists (the value is stored, and with `save` the files are
  // rewritten before the lock is released), 0 for an unknown key (nothing changes).
  // "storage/datafolder" keeps only an absolute folder that exists or can be created;
  // the default folder and anything else are stored as empty text.
  int SetString(std::string_view key, std::string_view value, bool save);
  int SetInt(std::string_view key, int value, bool save);

  struct Certificate {
    std::string path;
    std::string password;
  };
  // The certificate for a TLS session accepted on `ipaddress`:`port`: the first row of
  // "_ssl_additional" reading "<ipaddress> <port>/<file>/<password>" wins, else
  // "ssl/certpath" and "ssl/certpassword".
  Certificate GetCertificate(std::string_view ipaddress, int port) const;

  // Report templates, each a copy of conf/<file> or of the built-in text.
  std::string GetFailureReport() { return templates_.Get(ReportTemplate::kFailure); }
  std::string GetSuccessReport() { return templates_.Get(ReportTemplate::kSuccess); }
  std::string GetQuotaReport() { return templates_.Get(ReportTemplate::kQuota); }
  std::string GetAttachmentReport() { return templates_.Get(ReportTemplate::kAttachment); }
  std::string GetConfirmNoSpam() { return templates_.Get(ReportTemplate::kConfirmNoSpam); }
  std::string GetLockReport() { return templates_.Get(ReportTemplate::kLock); }
  std::string GetLoginNotification() { return templates_.Get(ReportTemplate::kLoginNotification); }
  std::string GetListConfirm() { return templates_.Get(ReportTemplate::kListConfirm); }
  std::string GetListSuccess() { return templates_.Get(ReportTemplate::kListSuccess); }
  std::string GetListRemove() { return templates_.Get(ReportTemplate::kListRemove); }

  const std::string& ProgramFolder() const { return program_folder_; }
  const std::string& ConfigPath() const { return config_path_; }
  // The file of list key `key`: "<program folder>/conf/<key>.txt".
  std::string ListFilePath(std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
    bool is_list = false;
    // The list file already holds exactly `value`, or must be left alone because it
    // could not be read; either way a save does not rewrite it.
    bool list_file_current = false;
  };

  void Load();
  void MoveOldAddressKeys();
  // Writes the list files that changed and config.txt. Caller holds the lock for writing
  // (or is the constructor). Returns false when config.txt could not be written.
  bool SaveLocked();
  const Entry* Find(std::string_view key) const;
  Entry* Find(std::string_view key);
  std::string DefaultDataFolder() const;

  std::string program_folder_;
  std::string config_path_;
  mutable CSWMRG lock_;
  std::vector<Entry> table_;
  std::unordered_map<std::string, std::size_t, CaseInsensitiveHash, CaseInsensitiveEqual> index_;
  std::string head_;
  CReportTemplates templates_;
};

}  // namespace fm
