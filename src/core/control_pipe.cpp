#include "core/control_pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/event_log.h"
#include "platform/event_log.h"

namespace fm {

namespace {

constexpr int kRetryMs = 100;
// A socket that cannot be created is retried every 100 ms; reporting each attempt would
// flood the log, so a run of failures is reported once a minute.
constexpr int kReportEveryFailures = 600;

// Binds to `path`. A path longer than sun_path allows is reached through an O_PATH
// descriptor of its folder under /proc/self/fd, so a deep program folder still works.
bool BindUnix(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string target = path;
  platform::UniqueFd folder;
  if (target.size() >= sizeof address.sun_path) {
    auto slash = path.rfind('/');
    folder.reset(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    target = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
    if (target.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  ::unlink(target.c_str());  // left by a run that stopped between bind and rename
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

CControlPipe::CControlPipe(std::string socket_path, CEventLog* log)
    : socket_path_(std::move(socket_path)), log_(log) {}

CControlPipe::~CControlPipe() { Stop(); }

bool CControlPipe::Start() {
  if (!stopped_.load()) return false;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return false;
  stop_ = false;
  stopped_ = false;
  try {
    thread_ = std::thread(&CControlPipe::Run, this);
  } catch (const std::system_error&) {
    stop_ = true;
    stopped_ = true;
    return false;
  }
  return true;
}

void CControlPipe::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

platform::UniqueFd CControlPipe::Listen() {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  // The socket is made ready under a name of its own and then renamed into place, so a
  // client that finds the file can connect: bound but not yet listening it would be
  // refused, and before the chmod other users would be.
  const std::string pending = socket_path_ + ".new";
  if (!BindUnix(fd.get(), pending)) return platform::UniqueFd();
  // Local tools of any user may connect, as with the pipe this replaces; what they may
  // do is decided by the login of the remote-operation protocol.
  if (::listen(fd.get(), SOMAXCONN) != 0 || ::chmod(pending.c_str(), 0666) != 0 ||
      ::rename(pending.c_str(), socket_path_.c_str()) != 0) {
    ::unlink(pending.c_str());
    return platform::UniqueFd();
  }
  return fd;
}

void CControlPipe::Run() {
  int failures = 0;
  platform::UniqueFd listener;
  while (!stop_.load()) {
    if (!listener) {
      listener = Listen();
      if (!listener) {
        if (failures++ % kReportEveryFailures == 0) {
          const int error = errno;
          platform::ReportEventF(platform::EventType::kError, "create server pipe failed:%d (%s)", error,
                                 std::strerror(error));
          if (log_ != nullptr) log_->SystemError(static_cast<uint32_t>(error), "create server pipe failed");
        }
        pollfd wait{wake_.get(), POLLIN, 0};
        ::poll(&wait, 1, kRetryMs);
        continue;
      }
      failures = 0;
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      listener.reset();
      continue;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) listener.reset();
      continue;
    }
    platform::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    clients_.fetch_add(1);
    bool started = false;
    if (starter_) {
      try {
        started = starter_(std::move(client), [this] { clients_.fetch_sub(1); });
      } catch (...) {
        started = false;
      }
    }
    if (!started) clients_.fetch_sub(1);
  }
  listener.reset();
  ::unlink(socket_path_.c_str());
  stopped_ = true;
}

}  // namespace fm
