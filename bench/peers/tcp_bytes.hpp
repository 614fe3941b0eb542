#pragma once
// Payload bytes a TCP socket has received so far, as the kernel counts them (0 on failure).
// Kept apart because the kernel's <linux/tcp.h>, which has the counter, clashes with the C
// library's <netinet/tcp.h> that Asio includes.

#include <cstdint>

std::uint64_t TcpBytesReceived(int fd);
