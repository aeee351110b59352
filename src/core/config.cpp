/*
 * Builds the configuration store in memory and writes it back. Load reads the operator's head text
 * and the key body of config.txt, then builds one entry per built-in default in its fixed order:
 * plain keys take the file's value or the default, and list keys take the contents of their own
 * file. MoveOldAddressKeys then folds old one-line address settings into their lists, and
 * SaveLocked rewrites config.txt plus any list file not already current. Reads copy a value under
 * the shared lock; SetString replaces it and saves under the exclusive lock.
 */
#include "core/config.h"

#include "core/config_builtin_lists.h"
#include "core/config_defaults.h"
#include "core/field_block.h"
#include "platform/event_log.h"
#include "platform/file_util.h"

namespace fm {

namespace {

constexpr std::string_view kDataFolderKey = "storage/datafolder";
constexpr std::string_view kSessionTimeoutKey = "webmail/sessiontimeout";
constexpr int kMinSessionTimeout = 10;

// Lists whose readers expect a catch-all "*:" row; without one they read as if the
// built-in catch-all were there.
struct CatchAllRow {
  std::string_view key;
  std::string_view row;
};
// Each row begins with a line break so that appending it to a value without a trailing break still
// starts a new row; GetString appends it only when the value has no "*:" at all.
constexpr CatchAllRow kCatchAllRows[] = {
    {"_smtpsend_delivery_connection", "\r\n*:10\r\n"},
    {"_smtpsend_advmaxcountperconn", "\r\n*:18\r\n"},
};

// Older releases kept these address lists on one comma-separated line.
struct OldAddressKey {
  std::string_view old_key;
  std::string_view list_key;
};
constexpr OldAddressKey kOldAddressKeys[] = {
    {"smtpd/connectioncontrol/ipaddress", "_smtpd_connect_ipaddress"},
    {"smtpd/relay/ipaddress", "_smtpd_relay_ipaddress"},
    {"pop3d/connectioncontrol/ipaddress", "_pop3d_connect_ipaddress"},
    {"imap4d/connectioncontrol/ipaddress", "_imap4d_connect_ipaddress"},
    {"rocd/connectioncontrol/ipaddress", "_rocd_connect_ipaddress"},
};

std::string CommaListToRows(std::string_view value) {
  std::string rows;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    piece = TrimView(piece, ", \t\r\n");
    if (piece.empty()) continue;
    rows += piece;
    rows += "\r\n";
  }
  return rows;
}

}  // namespace

CConfig::CConfig(std::string program_folder, LoadMode mode)
    : program_folder_(std::move(program_folder)),
      config_path_(program_folder_ + "/conf/config.txt"),
      templates_(program_folder_ + "/conf") {
  table_.reserve(kConfigDefaults.size());
  index_.reserve(kConfigDefaults.size() * 2);
  // Migration needs the loaded entries, and the save after it writes the merged list files and the
  // cleared old keys; with kLoadOnly the migration stays in memory.
  Load();
  MoveOldAddressKeys();
  if (mode == LoadMode::kLoadAndSave) SaveLocked();
}

std::string CConfig::ListFilePath(std::string_view key) const {
  std::string path = program_folder_ + "/conf/";
  path += key;
  path += ".txt";
  return path;
}

std::string CConfig::DefaultDataFolder() const { return program_folder_ + "/data"; }

void CConfig::Load() {
  std::string file;
  std::string_view body;
  // A missing or unreadable file, or one without the separator, leaves body empty, so every plain
  // key takes its default.
  if (platform::ReadWholeFile(config_path_, file) == platform::ReadStatus::kOk) {
    // The separator is looked for without its leading line break so that a file whose
    // head is empty (it then starts with the "#" line) is still recognised.
    std::size_t separator = file.find(kConfigSeparator.substr(2));
    if (separator != std::string::npos) {
      head_ = Trim(std::string_view(file).substr(0, separator));
      // Trimming '#' with the blanks removes the rest of the separator line from the front of the
      // key body.
      body = TrimView(std::string_view(file).substr(separator), " \r\n\t#");
    }
  }
  const FieldMap fields = IndexFields(body);

  for (const ConfigDefault& entry : kConfigDefaults) {
    Entry row;
    row.key = entry.key;
    // A leading underscore marks a list key, whose value lives in its own file and not in
    // config.txt.
    row.is_list = row.key.starts_with('_');
    if (!row.is_list) {
      auto found = fields.find(std::string_view(row.key));
      row.value = found != fields.end() ? found->second : Trim(entry.value);
    } else {
      std::string content;
      const std::string path = ListFilePath(row.key);
      switch (platform::ReadWholeFile(path, content, kMaxListFileBytes)) {
        case platform::ReadStatus::kOk:
          row.value = Trim(content);
          // Current only when trimming changed nothing, so a file with surrounding blanks is
          // rewritten trimmed on the next save.
          row.list_file_current = row.value == content;
          break;
        case platform::ReadStatus::kMissing:
          // list_file_current stays false, so the first save creates the file from the built-in
          // rows.
          row.value = Trim(BuiltinListDefault(row.key));
          break;
        case platform::ReadStatus::kTooLarge:
        case platform::ReadStatus::kError:
          // Keep the operator's file as it is: rewriting it from the built-in rows
          // would destroy a list that is only unreadable for now.
          platform::ReportEventF(platform::EventType::kError,
                                 "list file %s cannot be read, its built-in rows are used", path.c_str());
          row.value = Trim(BuiltinListDefault(row.key));
          row.list_file_current = true;
          break;
      }
    }
    // The index holds positions in table_, which keeps the default order that SaveLocked writes
    // in.
    index_.emplace(row.key, table_.size());
    table_.push_back(std::move(row));
  }
}

void CConfig::MoveOldAddressKeys() {
  for (const auto& [old_key, list_key] : kOldAddressKeys) {
    Entry* old_entry = Find(old_key);
    Entry* list_entry = Find(list_key);
    // Once an old key has been cleared and saved, later starts skip it, so the migration happens
    // only once.
    if (old_entry == nullptr || list_entry == nullptr || old_entry->value.empty()) continue;
    std::string rows = CommaListToRows(old_entry->value);
    if (rows.empty()) continue;
    std::string merged = Trim(list_entry->value);
    if (!merged.empty()) merged += "\r\n";
    merged += rows;
    list_entry->value = std::move(merged);
    list_entry->list_file_current = false;
    old_entry->value.clear();
  }
}

bool CConfig::SaveLocked() {
  const std::string conf_folder = program_folder_ + "/conf";
  platform::MakeFolders(conf_folder);
  std::string body;
  for (Entry& entry : table_) {
    body += entry.key;
    body += ": ";
    if (!entry.is_list) {
      body += entry.value;
    } else if (!entry.list_file_current) {
      entry.list_file_current = platform::WriteFileDurable(ListFilePath(entry.key), entry.value);
    }
    body += "\r\n";
  }
  std::string file = head_;
  file += kConfigSeparator;
  file += TrimView(body);
  return platform::WriteFileDurable(config_path_, file);
}

const CConfig::Entry* CConfig::Find(std::string_view key) const {
  auto found = index_.find(key);
  // No lock is taken here: after construction table_ and index_ never change size, only entry
  // values do.
  return found == index_.end() ? nullptr : &table_[found->second];
}

CConfig::Entry* CConfig::Find(std::string_view key) {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &table_[found->second];
}

std::string CConfig::GetString(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return {};
  std::string value;
  {
    // The lock covers only the copy, because SetString may replace the value at the same moment.
    CSafeLocker lock(lock_, CSafeLocker::kRead);
    value.assign(TrimView(entry->value));
  }
  // The default data folder is derived at read time, so an empty stored value always means
  // "<program folder>/data".
  if (value.empty() && EqualsIgnoreCase(key, kDataFolderKey)) return DefaultDataFolder();
  if (entry->is_list) {
    for (const auto& [list_key, row] : kCatchAllRows)
      if (EqualsIgnoreCase(key, list_key) && value.find("*:") == std::string::npos) value += row;
  }
  return value;
}

int CConfig::GetInt(std::string_view key) const {
  int value = LeadingInt(GetString(key));
  // The clamp also applies when the text holds no number and LeadingInt gives 0.
  if (value < kMinSessionTimeout && EqualsIgnoreCase(key, kSessionTimeoutKey)) value = kMinSessionTimeout;
  return value;
}

std::string CConfig::GetDataFolder() const { return GetString(kDataFolderKey); }

int CConfig::SetString(std::string_view key, std::string_view value, bool save) {
  Entry* entry = Find(key);
  if (entry == nullptr) return 0;
  std::string stored(value);
  if (EqualsIgnoreCase(key, kDataFolderKey)) {
    std::string folder = Trim(value);
    // Paths compare with case here: on Linux "/srv/Data" and "/srv/data" are two folders.
    if (folder == DefaultDataFolder() || !folder.starts_with('/') || !platform::MakeFolders(folder))
      folder.clear();
    stored = std::move(folder);
  }
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  entry->value = std::move(stored);
  // Setting this for a plain key has no effect, since SaveLocked checks it only for lists.
  entry->list_file_current = false;
  if (save) SaveLocked();
  return 1;
}

int CConfig::SetInt(std::string_view key, int value, bool save) {
  return SetString(key, std::to_string(value), save);
}

CConfig::Certificate CConfig::GetCertificate(std::string_view ipaddress, int port) const {
  Certificate certificate{GetString("ssl/certpath"), GetString("ssl/certpassword")};
  const std::string rows = GetString("_ssl_additional");
  if (rows.empty()) return certificate;
  std::string prefix(ipaddress);
  prefix += ' ';
  prefix += std::to_string(port);
  prefix += '/';
  std::string_view rest = rows;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view row = TrimView(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!StartsWithIgnoreCase(row, prefix)) continue;
    row.remove_prefix(prefix.size());
    // The file path is full of slashes here, so the password starts after the last one.
    std::size_t slash = row.rfind('/');
    if (slash != std::string_view::npos) {
      certificate.path = std::string(row.substr(0, slash));
      certificate.password = std::string(row.substr(slash + 1));
    }
    // The first matching row ends the search even when it holds no slash, and then the defaults
    // stay.
    break;
  }
  return certificate;
}

}  // namespace fm
