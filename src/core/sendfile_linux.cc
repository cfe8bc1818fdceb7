#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/sendfile.h"

namespace core {

namespace {

// sendfile has no MSG_NOSIGNAL: writing to a connection the peer has closed raises SIGPIPE, which
// ends a process that does not ignore it. The signal is blocked on this thread for the call, and a
// SIGPIPE the call raised is taken off the thread's queue before the mask is restored. The kernel
// may raise it even when the call reports bytes sent (a reset in the middle of a transfer), so the
// queue is looked at after every call, not only after EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    wasPending_ = pipePending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_ && pipePending()) {
      timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  static bool pipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

std::size_t SendFileSome(int socket, int fd, std::uint64_t offset, std::size_t length,
                         boost::system::error_code& ec) {
  ec.clear();
  if (length == 0) return 0;
  // Linux moves at most 0x7ffff000 bytes per call.
  length = std::min<std::size_t>(length, 0x7ffff000);
  SigpipeBlock block;
  for (;;) {
    off_t at = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket, fd, &at, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else {
      ec.assign(err, boost::system::system_category());
    }
    return 0;
  }
}

}  // namespace core
