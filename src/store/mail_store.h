#pragma once
// The mailbox store of one server: what every folder and folder collection shares, namely
// the account store, the settings, the deferred remover, the flag overlay and the
// collection cache. The root builds one and hands it to the services.
//
// Thread-safety: the accessors may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include "store/mail_flags.h"

namespace fm {

class CConfig;
class CRemover;
class CStore;
class CMailCollectionCache;

class CMailStore {
 public:
  // `remover` may be null (tools): failed deletions are then simply left behind.
  // `autoclean` is handed to the collection cache.
  CMailStore(CStore& store, CConfig& config, CRemover* remover,
             std::function<void(const std::string&)> autoclean = {});
  ~CMailStore();

  CMailStore(const CMailStore&) = delete;
  CMailStore& operator=(const CMailStore&) = delete;

  CStore& Store() const { return store_; }
  CConfig& Config() const { return config_; }
  CRemover* Remover() const { return remover_; }
  CMailFlags& Flags() { return flags_; }
  CMailCollectionCache& Cache() { return *cache_; }

  // "storage/mbxindex": whether big folders keep "idx1.dat".
  bool IndexEnabled() const;
  // "smtpsend/delivery/traceauthuser".
  bool TraceAuthUser() const;
  // Where messages are staged while they are rewritten: "<program folder>/temp".
  std::string TempFolder() const;

 private:
  CStore& store_;
  CConfig& config_;
  CRemover* remover_;
  CMailFlags flags_;
  std::unique_ptr<CMailCollectionCache> cache_;  // last: its collections use the above
};

}  // namespace fm
