#pragma once
// Server certificates come as PFX (PKCS#12) files named in the configuration, one per
// listener or domain, each with its password. Parsing one costs a key derivation, far
// too slow to repeat per connection, so the parsed result (a ready TLS server context)
// is kept here, keyed by path and password, and the file is looked at again only every
// few seconds: an administrator who drops in a renewed certificate sees it used within
// that time, without a restart.
//
// Contexts handed out are shared: a reload replaces the cached one, while sessions still
// holding the old context keep it alive until they end.
//
// Threads: every call may come from any thread; one mutex guards the whole cache (loads
// included, which are rare and take milliseconds).

#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct stat;

namespace fm::platform {

class CertificateCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How often a cached file is looked at again (at most once per interval per entry).
  static constexpr std::chrono::seconds kRecheckInterval{5};
  // A PFX with a certificate, its chain and a key is a few kB; anything bigger is not one.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

  // The real steady clock.
  CertificateCache();
  // `clock` replaces the steady clock (tests drive the recheck interval with it). It is
  // called under the cache's mutex, so it must not call back into the cache.
  explicit CertificateCache(Clock clock);
  CertificateCache(const CertificateCache&) = delete;
  CertificateCache& operator=(const CertificateCache&) = delete;

  // The server context for the PFX at `path` opened with `password`.
  // - First use of this path and password: loads the file; returns the context, or
  //   nullptr when it cannot be loaded (nothing is cached then, so the next call tries
  //   again).
  // - Cached: returns the cached context. When kRecheckInterval has passed since the
  //   entry was last looked at, the file is looked at again first (and the time noted):
  //   a file whose modification time or size changed is loaded again and replaces the
  //   entry; if that load fails the call returns nullptr, the old entry stays and serves
  //   later calls until the next look. A file that has gone or cannot be read keeps
  //   serving the cached context.
  // The same path with another password is another entry, so a wrong password never
  // gets a context loaded with the right one.
  // On nullptr, `error` (when given) receives a short reason for the log: the path and
  // what failed, never the password.
  std::shared_ptr<SSL_CTX> Get(const std::string& path, const std::string& password,
                               std::string* error = nullptr);

  // Number of entries (tests and status pages).
  std::size_t Size() const;

  // Loads the OpenSSL providers that PFX files from older systems need (their RC2 and
  // 3DES encryption lives in the "legacy" provider), once per process; any thread may
  // call it, every cache constructor does. Returns whether the legacy provider is there;
  // without it modern PFX files still load and old ones fail with a reason.
  static bool LoadPfxProviders();

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };

  struct Entry {
    std::shared_ptr<SSL_CTX> context;
    FileStamp stamp;  // the file as it was when the context was loaded from it
    std::chrono::steady_clock::time_point last_check;
  };

  static FileStamp StampOf(const struct stat& st);

  // Reads and parses the file. `stamp` is taken just before the read, so a file changed
  // while being read looks changed at the next look and is read again. On nullptr,
  // `unreadable` tells a file that could not be read from one that is not a usable PFX.
  static std::shared_ptr<SSL_CTX> Load(const std::string& path, const std::string& password,
                                       FileStamp& stamp, bool& unreadable,
                                       std::string& error);

  Clock clock_;
  mutable std::mutex mutex_;
  // Keyed by path, a NUL and a digest of the password, so the password itself is not
  // kept in memory longer than the call that gave it.
  std::map<std::string, Entry> entries_;
};

}  // namespace fm::platform
