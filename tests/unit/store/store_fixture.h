#pragma once
// A store over a fresh program folder ("<temp>/prog") with its data folder inside it, and
// shortcuts for the paths the tests look at.

#include <string>

#include "store/password_cipher.h"
#include "store/store.h"
#include "support/temp_folder.h"

namespace fm::test {

inline constexpr const char* kTestKey = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

class StoreFixture {
 public:
  StoreFixture() : store_(home_ / "prog", home_ / "prog/data", PasswordCipher(kTestKey)) {
    home_.Write("prog/data/.keep", "");
  }

  CStore& store() { return store_; }
  const TempFolder& home() const { return home_; }
  // Relative to the temp folder, for TempFolder::Exists/Read/Write.
  static std::string Data(const std::string& relative) { return "prog/data/" + relative; }
  std::string DataPath(const std::string& relative) const { return home_ / Data(relative); }

 private:
  TempFolder home_;
  CStore store_;
};

}  // namespace fm::test
