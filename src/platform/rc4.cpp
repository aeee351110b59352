/*
 * Implements RC4. The constructor runs the key schedule over a 256-byte permutation. Each Apply
 * continues the byte generator from the saved i_ and j_.
 */
#include "platform/rc4.h"

#include <utility>

namespace fm::platform {

Rc4::Rc4(std::string_view key) {
  static constexpr char kZero[1] = {0};
  if (key.empty()) key = std::string_view(kZero, 1);
  if (key.size() > state_.size()) key = key.substr(0, state_.size());

  for (size_t k = 0; k < state_.size(); ++k) state_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (size_t k = 0; k < state_.size(); ++k) {
    // j wraps modulo 256 through uint8_t, and the key repeats: with a 3-byte key, k = 5 uses
    // key[2].
    j = static_cast<uint8_t>(j + state_[k] + static_cast<uint8_t>(key[k % key.size()]));
    std::swap(state_[k], state_[j]);
  }
}

void Rc4::Apply(unsigned char* data, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    data[k] ^= state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
  }
}

std::string Rc4::Apply(std::string_view data) {
  std::string out(data);
  Apply(reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

}  // namespace fm::platform
