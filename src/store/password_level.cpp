/*
 * Sorts each character into ASCII upper-case, lower-case, digit or the fixed special set, then
 * checks the flags and length that the level asks for.
 */
#include "store/password_level.h"

namespace fm {

bool CheckPasswordLevel(std::string_view password, int level) {
  if (password.size() < 6 || password.find(' ') != std::string_view::npos) return false;
  bool upper = false, lower = false, digit = false, special = false;
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (std::string_view("~!@#$%^&*()_+|").find(c) != std::string_view::npos) special = true;
  }
  // A character outside the four classes, such as '-' or a non-ASCII byte, sets no flag but is
  // still accepted; "abcdef1" passes level 1 but fails level 2, which needs 8 characters and an
  // upper-case letter.
  switch (level) {
    case 0: return true;
    case 1: return (upper || lower) && digit;
    case 2: return password.size() >= 8 && upper && lower && digit;
    case 3: return password.size() >= 8 && upper && lower && digit && special;
    default: return false;
  }
}

}  // namespace fm
