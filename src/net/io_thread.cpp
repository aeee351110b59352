#include "net/io_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/io_session.h"

namespace fm {

namespace {

constexpr int kMaxEvents = 256;
// One receive buffer per thread, not per connection: an idle connection costs no buffer.
constexpr std::size_t kReadBufferSize = 65536;

}  // namespace

CIoThread::CIoThread() : buffer_(kReadBufferSize) {}

CIoThread::~CIoThread() { Stop(); }

bool CIoThread::Start() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return false;
  try {
    thread_ = std::thread(&CIoThread::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CIoThread::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void CIoThread::Post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(queue_mutex_);
    wake = tasks_.empty() && notices_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) Wake();
}

// Only the first entry of an empty queue wakes the thread: it takes everything queued
// until it empties the queue, and it drains the wake-up before it does.
void CIoThread::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void CIoThread::AddSession(std::shared_ptr<CIoSession> session) {
  Post([this, session = std::move(session)]() mutable {
    const int fd = session->Socket();
    sessions_.emplace(fd, session);
    session_count_ = sessions_.size();
    // The first step (the greeting) runs before the socket is registered, so that it is
    // registered once, for what the session waits for after it.
    if (!session->Begin()) {
      End(session);
      return;
    }
    epoll_event event{};
    event.events = session->EpollEvents();
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      End(session);
      return;  // the last reference goes with the task: the destructor closes the socket
    }
    session->registered_events_ = event.events;
  });
}

void CIoThread::PostNotice(std::weak_ptr<CIoSession> target, std::string text) {
  bool wake;
  {
    std::lock_guard lock(queue_mutex_);
    wake = tasks_.empty() && notices_.empty();
    notices_.push_back({std::move(target), std::move(text)});
  }
  if (wake) Wake();
}

void CIoThread::Update(CIoSession& session, bool input_unwanted) {
  if (session.ended_) return;
  unsigned events = session.EpollEvents();
  // A session stops reading while a step runs off this thread and reads again once the
  // reply is out. Its peer, waiting for that reply, rarely sends meanwhile, so the socket
  // stays registered for input until input actually arrives unwanted: two epoll_ctl calls
  // per step saved, and at most one extra wake-up when the peer does send early.
  if (!input_unwanted && (session.registered_events_ & EPOLLIN) != 0) events |= EPOLLIN;
  if (events == session.registered_events_) return;
  epoll_event event{};
  event.events = events;
  event.data.fd = session.Socket();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, session.Socket(), &event) == 0) session.registered_events_ = events;
}

void CIoThread::MarkReady(const std::shared_ptr<CIoSession>& session) { ready_.push_back(session); }

void CIoThread::End(const std::shared_ptr<CIoSession>& session) {
  if (session->ended_) return;
  session->ended_ = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, session->Socket(), nullptr);
  session->OnEnd();
  sessions_.erase(session->Socket());
  session_count_ = sessions_.size();
}

void CIoThread::RunQueued() {
  // One read takes the whole count and resets it: an eventfd without EFD_SEMAPHORE.
  uint64_t count;
  while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<std::function<void()>> tasks;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(queue_mutex_);
    tasks.swap(tasks_);
    notices.swap(notices_);
  }
  for (auto& task : tasks) task();
  for (auto& notice : notices) {
    auto target = notice.target.lock();
    if (!target || target->ended_ || !target->WantsNotices()) continue;
    target->OnNotice(notice.text);
    if (target->close_requested_) {
      End(target);
    } else {
      Update(*target);
    }
  }
}

void CIoThread::Dispatch(const std::shared_ptr<CIoSession>& session, unsigned events) {
  bool keep = true;
  bool input_unwanted = false;
  if (events & (EPOLLERR | EPOLLHUP)) {
    keep = false;
  } else {
    if (keep && (events & EPOLLOUT)) keep = session->HandleWritable();
    if (keep && (events & EPOLLIN)) {
      // Input the session has not asked for stays in the socket until it asks; the
      // registration is narrowed now, so level-triggered epoll does not report it again.
      input_unwanted = (session->EpollEvents() & EPOLLIN) == 0;
      if (!input_unwanted) keep = session->HandleReadable(buffer_.data(), buffer_.size());
    }
  }
  if (!keep || session->close_requested_) {
    End(session);
  } else {
    Update(*session, input_unwanted);
  }
}

void CIoThread::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_.load()) {
    const int timeout = ready_.empty() ? -1 : 0;
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_.get()) {
        RunQueued();
        continue;
      }
      auto found = sessions_.find(events[i].data.fd);
      if (found == sessions_.end()) continue;
      std::shared_ptr<CIoSession> session = found->second;
      Dispatch(session, events[i].events);
    }
    // Completions found while a callback ran (a send written at once, plaintext TLS
    // already holds) are delivered here, after that callback has returned.
    // Only the ones queued so far, so a session that keeps queueing itself cannot starve
    // the others.
    for (std::size_t pending = ready_.size(); pending > 0 && !ready_.empty(); --pending) {
      std::shared_ptr<CIoSession> session = std::move(ready_.front());
      ready_.pop_front();
      if (session->ended_) continue;
      bool keep = session->RunSendDone() && session->DeliverPlaintext();
      if (!keep || session->close_requested_) {
        End(session);
      } else {
        Update(*session);
      }
    }
  }
  for (auto& [fd, session] : sessions_) {
    session->ended_ = true;
    session->OnEnd();
  }
  sessions_.clear();
  session_count_ = 0;
  ready_.clear();
}

}  // namespace fm
