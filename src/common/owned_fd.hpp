// A file descriptor that is closed when its owner goes: the sockets and files opened for one
// question are released on every way out of it.
#pragma once

#include <unistd.h>

namespace strimlet {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace strimlet
