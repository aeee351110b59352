#include "store/mail_store.h"

#include <utility>

#include "core/config.h"
#include "store/mail_collection_cache.h"
#include "store/store.h"

namespace fm {

CMailStore::CMailStore(CStore& store, CConfig& config, CRemover* remover,
                       std::function<void(const std::string&)> autoclean)
    : store_(store),
      config_(config),
      remover_(remover),
      cache_(std::make_unique<CMailCollectionCache>(*this, std::move(autoclean))) {}

// Out of line because the header only declares the cache. The cache is the last member,
// so it goes first and its collections still find the settings when writing indexes.
CMailStore::~CMailStore() = default;

bool CMailStore::IndexEnabled() const { return config_.GetInt("storage/mbxindex") != 0; }

bool CMailStore::TraceAuthUser() const { return config_.GetInt("smtpsend/delivery/traceauthuser") != 0; }

std::string CMailStore::TempFolder() const { return store_.ProgramFolder() + "/temp"; }

}  // namespace fm
