#pragma once
// The I/O thread of one listener: an epoll loop that runs every receive and send of that
// listener's sessions, one callback at a time, and delivers the notices other threads
// post to its sessions (IMAP IDLE). It never blocks anywhere but in epoll_wait, and an
// idle thread sleeps there without a time-out.
//
// Thread-safety: AddSession, Post and PostNotice may be called from any thread; the rest
// is for sessions on this thread.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"

namespace fm {

class CIoSession;

class CIoThread {
 public:
  CIoThread();
  // Stops the thread; sessions still open end (their destructors run) on this thread.
  ~CIoThread();

  CIoThread(const CIoThread&) = delete;
  CIoThread& operator=(const CIoThread&) = delete;

  // False when the thread or its descriptors could not be created.
  bool Start();
  void Stop();

  // Takes a new session: registers its socket and makes its first call on the thread.
  void AddSession(std::shared_ptr<CIoSession> session);
  // Runs `task` on the thread.
  void Post(std::function<void()> task);
  // Delivers `text` to `target` on the thread if it still exists and wants notices then.
  void PostNotice(std::weak_ptr<CIoSession> target, std::string text);

  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::size_t SessionCount() const { return session_count_.load(); }

 private:
  friend class CIoSession;
  struct Notice {
    std::weak_ptr<CIoSession> target;
    std::string text;
  };

  void Run();
  void RunQueued();
  void Wake();
  // Registers what `session` waits for now. Input interest is kept registered while the
  // session does not want input, unless `input_unwanted` says it has just been reported.
  void Update(CIoSession& session, bool input_unwanted = false);
  void MarkReady(const std::shared_ptr<CIoSession>& session);
  void End(const std::shared_ptr<CIoSession>& session);
  void Dispatch(const std::shared_ptr<CIoSession>& session, unsigned events);

  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex queue_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<Notice> notices_;

  std::unordered_map<int, std::shared_ptr<CIoSession>> sessions_;
  std::atomic<std::size_t> session_count_{0};
  std::deque<std::shared_ptr<CIoSession>> ready_;
  std::vector<char> buffer_;
};

}  // namespace fm
