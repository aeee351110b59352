#pragma once
// What every ferrymail-admin command works with: the program folder, its configuration
// (read without rewriting it, since a server may be running and saving it) and the mail
// store, plus the streams the command talks through.

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/config.h"
#include "store/store.h"

namespace fm::admin {

class AdminContext {
 public:
  AdminContext(std::string program_folder, std::istream& input, std::ostream& output, std::ostream& errors)
      : program_folder_(std::move(program_folder)), in(input), out(output), err(errors) {}

  const std::string& ProgramFolder() const { return program_folder_; }
  const CConfig& Config() {
    if (!config_) config_ = std::make_unique<CConfig>(program_folder_, CConfig::LoadMode::kLoadOnly);
    return *config_;
  }
  CStore& Store() {
    if (!store_) store_.emplace(CStore::FromConfig(Config()));
    return *store_;
  }

 private:
  std::string program_folder_;
  std::unique_ptr<CConfig> config_;
  std::optional<CStore> store_;

 public:
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command failed for a reason the operator must see (unknown domain, weak password...):
// printed as "ferrymail-admin: <message>", exit status 1.
struct CommandError {
  std::string message;
};

}  // namespace fm::admin
