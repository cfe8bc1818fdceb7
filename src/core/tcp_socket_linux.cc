#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "core/tcp_socket.h"

namespace core::tcp_detail {

const int kMoreFollows = MSG_MORE;

// With TCP_INQ every receive carries the count of bytes still queued after it, or 1 when the
// peer's end of stream has arrived (Linux 4.18 and later; without it no receive counts as drained).
void ReportReceiveLeftovers(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on);
}

long ReceiveOnce(int fd, asio::mutable_buffer buffer, bool& drained) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &msg, 0);
  const cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (c && c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
    int left;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
    drained = left == 0;
  }
  return got;
}

}  // namespace core::tcp_detail
