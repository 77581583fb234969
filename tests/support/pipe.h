// A pipe whose two ends are each closed when their owner goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "net/owned_fd.h"
#include "tests/support/system_error.h"

namespace kx::test {

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

// pipe2 with `flags`; throws std::runtime_error with errno's text.
inline Pipe OpenPipe(int flags = O_CLOEXEC) {
    int ends[2];
    if (::pipe2(ends, flags) != 0) FailWithErrno("pipe");
    return Pipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

}  // namespace kx::test
