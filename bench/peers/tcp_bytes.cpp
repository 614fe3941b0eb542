/*
 * Reads the kernel's count of bytes a TCP socket has received, returning 0 whenever getsockopt
 * fails.
 */
#include "bench/peers/tcp_bytes.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::uint64_t TcpBytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}
