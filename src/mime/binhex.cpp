#include "mime/binhex.h"

#include <array>

namespace fm {
namespace {

constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr unsigned char kRunMark = 0x90;

constexpr std::array<signed char, 256> MakeValues() {
  std::array<signed char, 256> values{};
  for (auto& value : values) value = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr std::array<signed char, 256> kValues = MakeValues();

// Where the encoded data starts: just after the ":" that begins a line, npos without one.
std::size_t DataStart(std::string_view text) {
  for (std::size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':', at + 1))
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return at + 1;
  return std::string_view::npos;
}

// Turns the 6-bit characters into bytes and undoes the run-length packing, up to `wanted`
// bytes of output.
class Unpacker {
 public:
  explicit Unpacker(std::size_t wanted) : wanted_(wanted) {}

  // Feeds one 6-bit value; false once enough output is there.
  bool Feed(unsigned value) {
    bits_ = (bits_ << 6) | value;
    count_ += 6;
    if (count_ < 8) return true;
    count_ -= 8;
    Byte(static_cast<unsigned char>(bits_ >> count_));
    bits_ &= (1u << count_) - 1;
    return out_.size() < wanted_;
  }
  const std::string& Out() const { return out_; }

 private:
  void Byte(unsigned char byte) {
    if (!run_) {
      if (byte == kRunMark) {
        run_ = true;
      } else {
        Put(byte);
      }
      return;
    }
    run_ = false;
    if (byte == 0) return Put(kRunMark);  // an escaped marker byte
    if (out_.empty()) return;             // a run of nothing: damaged data
    const char last = out_.back();
    for (unsigned i = 1; i < byte && out_.size() < wanted_; ++i) out_ += last;
  }
  void Put(unsigned char byte) {
    if (out_.size() < wanted_) out_ += static_cast<char>(byte);
  }

  std::size_t wanted_;
  std::string out_;
  unsigned bits_ = 0;
  int count_ = 0;
  bool run_ = false;
};

}  // namespace

std::optional<std::string> BinHexName(std::string_view text) {
  const std::size_t start = DataStart(text);
  if (start == std::string_view::npos) return std::nullopt;
  Unpacker unpacker(1 + kMaxBinHexName);
  std::size_t wanted = 1;
  for (std::size_t at = start; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (kValues[c] < 0) break;  // the closing ":" or damage
    if (!unpacker.Feed(static_cast<unsigned>(kValues[c]))) break;
    const std::string& out = unpacker.Out();
    if (wanted == 1 && !out.empty()) {
      const std::size_t length = static_cast<unsigned char>(out[0]);
      if (length == 0 || length > kMaxBinHexName) return std::nullopt;
      wanted = 1 + length;
    }
    if (out.size() >= wanted) break;
  }
  const std::string& out = unpacker.Out();
  if (out.empty() || out.size() < wanted || wanted == 1) return std::nullopt;
  return out.substr(1, wanted - 1);
}

}  // namespace fm
