/*
 * Character and length rules for domain and account names, the folder-name mapping of an account,
 * and address splitting. SplitAddress builds on IsValidUserName and IsValidDomainName, and
 * AccountFolderName expects a name that has already passed IsValidUserName.
 */
#include "store/account_names.h"

namespace fm {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool AllNameChars(std::string_view name) {
  for (char c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

}  // namespace

bool IsValidDomainName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxDomainName && name.back() != '.' && AllNameChars(name);
}

bool IsValidUserName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxUserName && AllNameChars(name);
}

std::string AccountFolderName(std::string_view user) {
  // (c | 0x20) turns an ASCII capital into lower case, so "COM7", "Com7" and "com7" all match.
  if (user.size() == 4 && (user[0] | 0x20) == 'c' && (user[1] | 0x20) == 'o' && (user[2] | 0x20) == 'm' &&
      user[3] >= '0' && user[3] <= '9') {
    static constexpr char kHex[] = "0123456789abcdef";
    // The digit's byte value becomes two lower-case hex digits: '7' is 0x37, so "COM7" becomes
    // "COM%37".
    const auto code = static_cast<unsigned char>(user[3]);
    std::string folder(user.substr(0, 3));
    folder += '%';
    folder += kHex[code >> 4];
    folder += kHex[code & 0xF];
    return folder;
  }
  if (!user.empty() && user.back() == '.') {
    std::string folder(user.substr(0, user.size() - 1));
    folder += "%2E";
    return folder;
  }
  return std::string(user);
}

bool SplitAddress(std::string_view address, AddressParts& out) {
  out = AddressParts{};
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  std::string_view detail;
  const std::size_t plus = local.find('+');
  // For example, "bob+x@d" gives user "bob" and detail "x".
  if (plus != std::string_view::npos && plus + 1 < local.size()) {
    detail = local.substr(plus + 1);
    local = local.substr(0, plus);
  }
  if (!IsValidUserName(local) || !IsValidDomainName(domain)) return false;
  out.user = std::string(local);
  out.domain = std::string(domain);
  out.detail = std::string(detail);
  return true;
}

std::string DomainOfAddress(std::string_view address) {
  // Unlike SplitAddress, this splits at the last '@': "a@b@c" gives "c".
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

}  // namespace fm
