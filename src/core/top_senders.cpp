/*
 * Keeps a bounded sequence of sender records and turns it into a ranked tally. Add builds the
 * record outside the lock, and only the deque update is locked. Render holds the lock for its
 * whole run because its map keys are views of strings owned by the deque.
 */
#include "core/top_senders.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace fm {

void CTopSenders::Add(std::string_view sender, std::string_view authuser, std::string_view forwarder,
                      std::string_view extra) {
  std::string record;
  if (!authuser.empty()) {
    record = "AU:";
    record += authuser;
  } else if (!forwarder.empty()) {
    record = "FW:";
    record += forwarder;
  } else {
    record = "SR:";
    record += sender;
  }
  if (!extra.empty()) {
    record += '/';
    record += extra;
  }
  std::lock_guard lock(mutex_);
  // At the cap the oldest record is dropped, so the deque never holds more than 10000.
  if (records_.size() >= kMaxTopSenderRecords) records_.pop_front();
  records_.push_back(std::move(record));
}

void CTopSenders::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string CTopSenders::Render(std::size_t max_lines) const {
  struct Tally {
    std::string_view record;
    std::size_t count;
    std::size_t first_seen;
  };
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string_view, std::size_t> position;
  std::vector<Tally> tallies;
  for (const std::string& record : records_) {
    auto [it, inserted] = position.emplace(record, tallies.size());
    if (inserted) {
      tallies.push_back({record, 1, tallies.size()});
    } else {
      ++tallies[it->second].count;
    }
  }
  // A stable sort keeps tallies of equal count in first-seen order, since they were appended in
  // that order.
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const Tally& a, const Tally& b) { return a.count > b.count; });
  std::string text;
  // The total is every kept record, not the number of lines shown.
  const std::string total = std::to_string(records_.size());
  for (std::size_t i = 0; i < tallies.size() && i < max_lines; ++i) {
    text += tallies[i].record;
    text += '\t';
    text += std::to_string(tallies[i].count);
    text += '/';
    text += total;
    text += "\r\n";
  }
  return text;
}

}  // namespace fm
