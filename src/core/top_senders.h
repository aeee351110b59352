#pragma once
// Who sends the most mail to remote domains: one record per relayed message, newest
// 10000 kept, rendered on request as one line per distinct sender with its count.
// Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::size_t kMaxTopSenderRecords = 10000;

class CTopSenders {
 public:
  // Records "AU:<authuser>" when there is an authenticated user, else "FW:<forwarder>"
  // when there is a forwarder, else "SR:<sender>"; followed by "/<extra>" when extra is
  // not empty.
  void Add(std::string_view sender, std::string_view authuser, std::string_view forwarder,
           std::string_view extra);
  void Clear();
  // "<record>\t<count>/<total>\r\n" per distinct record, highest count first (ties in
  // the order the records were first seen), at most `max_lines` lines.
  std::string Render(std::size_t max_lines) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> records_;
};

}  // namespace fm
