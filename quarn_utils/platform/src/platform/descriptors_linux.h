#pragma once

// What the Linux stand-ins share about file descriptors. Only _linux.cpp files include this.

#include <cstddef>

namespace quarn::platform::descriptors {

// Writes all `size` bytes of `data` to `fd`, going on after a short write or an interruption.
// Gives 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace quarn::platform::descriptors
