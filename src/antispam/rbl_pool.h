#pragma once
// The blocklist checker's worker pool: one request is one zone question. The check that
// posted a batch of questions waits for all of them; a request cleared from the queue
// unserved (the server stopping) still reports, as a failed question, so no check waits
// forever.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_pool.h"
#include "platform/dns_query.h"

namespace fm {

// The answers of one check's zones, filled by the workers in any order.
class RblBatch {
 public:
  struct Answer {
    bool listed = false;
    int status = platform::kDnsOk;
  };

  explicit RblBatch(std::size_t count) : answers_(count), left_(count) {}

  void Finish(std::size_t index, Answer answer) {
    {
      std::lock_guard lock(lock_);
      answers_[index] = answer;
      --left_;
    }
    done_.notify_all();
  }

  std::vector<Answer> Wait() {
    std::unique_lock lock(lock_);
    done_.wait(lock, [this] { return left_ == 0; });
    return answers_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  std::vector<Answer> answers_;
  std::size_t left_;
};

struct _tagRBLRequest {
  // Asks one zone: reversed address, zone, DNS server, the pool's stop flag.
  std::function<RblBatch::Answer(const std::string&, const std::string&, const std::string&,
                                 const std::atomic<bool>&)>
      routine;
  std::string reversed_ip;
  std::string zone;
  std::string dns_server;
  std::shared_ptr<RblBatch> batch;
  std::size_t index = 0;
  bool answered = false;
};

class CRBLThreadProc : public CThreadProc<_tagRBLRequest*> {
 public:
  void Serve(_tagRBLRequest* request, const std::atomic<bool>& stop) override {
    const RblBatch::Answer answer = request->routine(request->reversed_ip, request->zone, request->dns_server, stop);
    request->answered = true;
    request->batch->Finish(request->index, answer);
  }
  void Release(_tagRBLRequest* request) override {
    if (!request->answered) request->batch->Finish(request->index, {false, platform::kDnsServerFailure});
    delete request;
  }
};

class CRBLPool : public CThreadPool<CRBLThreadProc, _tagRBLRequest*> {};

}  // namespace fm
