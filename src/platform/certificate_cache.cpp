#include "platform/certificate_cache.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/pfx_file.h"
#include "platform/tls_server.h"

namespace fm::platform {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Why PKCS12_parse failed, in words an administrator can act on. OpenSSL's own reason
// strings name the failing step, never the password, so they are safe to pass on.
std::string ParseFailureReason() {
  std::string reason;
  bool mac_failed = false;
  bool unsupported = false;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    if (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && ERR_GET_REASON(code) == PKCS12_R_MAC_VERIFY_FAILURE)
      mac_failed = true;
    if (ERR_GET_REASON(code) == ERR_R_UNSUPPORTED ||
        (ERR_GET_LIB(code) == ERR_LIB_EVP && ERR_GET_REASON(code) == EVP_R_UNSUPPORTED_ALGORITHM))
      unsupported = true;
    if (reason.empty()) {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
  }
  // The MAC over the contents is keyed by the password, so a mismatch almost always
  // means a wrong password and only rarely a damaged file.
  if (mac_failed) return "wrong password (or damaged file)";
  if (unsupported) {
    return "encrypted with an algorithm this system cannot load (old RC2/3DES PFX "
           "without the OpenSSL legacy provider)";
  }
  return "cannot decode the PFX file" + (reason.empty() ? std::string() : ": " + reason);
}

}  // namespace

bool CertificateCache::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// Modification time alone misses a file rewritten within the file system's timestamp
// granularity; size and inode (a file renamed over the old one is a new inode) catch
// most of those.
CertificateCache::FileStamp CertificateCache::StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

bool CertificateCache::LoadPfxProviders() {
  // Loading any provider by hand stops OpenSSL from loading "default" on its own, so it
  // is loaded by hand first; "legacy" only adds the old algorithms on top. The handles
  // are given back at exit, before OpenSSL's own clean-up, which otherwise leaves the
  // providers' memory behind for leak checkers to report.
  struct Providers {
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    Providers() { ERR_clear_error(); }
    ~Providers() {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    }
  };
  static const Providers providers;
  return providers.legacy != nullptr;
}

CertificateCache::CertificateCache() : CertificateCache(&std::chrono::steady_clock::now) {}

CertificateCache::CertificateCache(Clock clock) : clock_(std::move(clock)) {
  LoadPfxProviders();
}

std::size_t CertificateCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::shared_ptr<SSL_CTX> CertificateCache::Load(const std::string& path,
                                                const std::string& password,
                                                FileStamp& stamp, bool& unreadable,
                                                std::string& error) {
  unreadable = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + ErrnoText(errno);
    return nullptr;
  }
  stamp = StampOf(st);

  std::string bytes;
  switch (ReadWholeFile(path, bytes, kMaxFileBytes)) {
    case ReadStatus::kOk:
      break;
    case ReadStatus::kMissing:
      error = path + ": " + ErrnoText(ENOENT);
      return nullptr;
    case ReadStatus::kTooLarge:
      unreadable = false;
      error = path + ": larger than " + std::to_string(kMaxFileBytes / 1024) +
              " kB, not a certificate file";
      return nullptr;
    case ReadStatus::kError:
      error = path + ": " + ErrnoText(errno);
      return nullptr;
  }
  unreadable = false;

  PfxParts parts;
  const PfxStatus status = ParsePfx(bytes, password, parts);
  std::shared_ptr<SSL_CTX> context;
  if (status == PfxStatus::kNotPfx) {
    error = path + ": not a PFX (PKCS#12) file";
  } else if (status == PfxStatus::kParseFailed) {
    error = path + ": " + ParseFailureReason();
  } else if (parts.cert == nullptr || parts.key == nullptr) {
    error = path + ": holds no certificate with its private key";
  } else {
    std::string reason;
    context = MakeServerContext(parts.cert, parts.key, parts.chain, reason);
    if (!context) error = path + ": " + reason;
  }
  ERR_clear_error();
  return context;
}

std::shared_ptr<SSL_CTX> CertificateCache::Get(const std::string& path,
                                               const std::string& password,
                                               std::string* error) {
  std::string key = path;
  key.push_back('\0');
  key += Sha256(password);

  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    Entry& entry = found->second;
    if (now - entry.last_check < kRecheckInterval) return entry.context;
    entry.last_check = now;
    struct stat st {};
    // A file taken away (or briefly unreadable while being replaced) is no reason to
    // stop serving a certificate that worked until now.
    if (::stat(path.c_str(), &st) != 0 || StampOf(st) == entry.stamp)
      return entry.context;
  }

  FileStamp stamp;
  bool unreadable = false;
  std::string reason;
  std::shared_ptr<SSL_CTX> context = Load(path, password, stamp, unreadable, reason);
  if (!context) {
    if (found != entries_.end() && unreadable) return found->second.context;
    if (error != nullptr) *error = std::move(reason);
    return nullptr;
  }
  entries_[key] = Entry{context, stamp, now};
  return context;
}

}  // namespace fm::platform
