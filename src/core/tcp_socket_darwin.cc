#include <sys/socket.h>

#include "core/tcp_socket.h"

namespace core::tcp_detail {

const int kMoreFollows = 0;

// macOS does not say what a receive left behind: no receive counts as drained, and the next one
// is tried at once, as Asio's own receive does.
void ReportReceiveLeftovers(int) {}

long ReceiveOnce(int fd, asio::mutable_buffer buffer, bool&) {
  return ::recv(fd, buffer.data(), buffer.size(), 0);
}

}  // namespace core::tcp_detail
