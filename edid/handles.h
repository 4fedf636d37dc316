// SPDX-License-Identifier: MIT
// Owners of what the C library hands out, for the library's units: a file
// descriptor, and memory from malloc. Neither needs the C++ runtime.
#pragma once

#include <unistd.h>

#include <cstdlib>

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The close whose result counts.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// For std::unique_ptr.
struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};
