// The parts of TcpSocket built on its per-system calls alone.
#include <algorithm>

#include "platform/TcpSocket.h"

namespace platform {

TcpSocket::TcpSocket() = default;
TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::SendAll(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(length, 1u << 30));
    const int n = Send(p, chunk);
    if (n < 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
