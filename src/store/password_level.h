#pragma once
// The password-strength rule applied when a password is set, with the level taken from
// the setting "security/password_level".

#include <string_view>

namespace fm {

// Every level needs at least 6 characters and no space. Level 0 asks nothing more; level 1
// a letter and a digit; level 2 at least 8 characters with an upper-case letter, a
// lower-case letter and a digit; level 3 as level 2 plus one of "~!@#$%^&*()_+|". Any
// other level rejects every password. Letters and digits are ASCII ones.
bool CheckPasswordLevel(std::string_view password, int level);

}  // namespace fm
