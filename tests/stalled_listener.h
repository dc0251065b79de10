// A loopback listener that never accepts. With its accept queue full, the kernel drops a
// further connect's SYN, so that connect gets no answer and waits until its own time-out;
// otherwise connects complete and the peer never reads what is sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loopback_listener.h"

namespace qel::test {

class StalledListener {
 public:
  // full false: the queue has room, so connects complete, and the peer then never reads.
  explicit StalledListener(bool full = true) {
    sockaddr_in a{};
    FListen = ListenOnLoopback(full ? 0 : 4, FPort, &a);  // 0: a queue of one
    for (int i = 0; full && i < 3; ++i) {  // the first fills the queue; the others wait unanswered
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      FFill.push_back(fd);
    }
  }
  ~StalledListener() {
    for (int fd : FFill) ::close(fd);
    ::close(FListen);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int Port() const { return FPort; }

 private:
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::vector<int> FFill;
};

}  // namespace qel::test
