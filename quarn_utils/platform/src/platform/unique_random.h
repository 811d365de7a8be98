#pragma once

// Random bytes for unique ids such as idempotency keys: secure random bytes drawn from the system
// in blocks, one block per thread, and handed out in order, each byte once.
//
// Drawing a whole block costs about what drawing 16 bytes does, so most ids cost no draw at all.
// A block must never serve two processes: a child forked from the agent would otherwise hand out
// the same bytes as its parent from its copy of the block. The block therefore lives in memory a
// child never inherits the contents of (on Linux a page the kernel gives a forked child zeroed,
// MADV_WIPEONFORK; Windows has no fork), and a zeroed block counts as used up. Where the system
// offers no such memory, every request is drawn from the system on its own.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace quarn::platform {

// Fills `out` with secure random bytes never handed out before in this process or any process
// forked from it. Errors: the system's random source failed (`out` then holds nothing usable).
core::Status unique_random_bytes(std::span<std::uint8_t> out);

namespace detail {
// Memory whose contents a forked child does not inherit (it sees zeroes), or none when the
// system cannot give such memory.
std::span<std::uint8_t> allocate_fork_wiped_page();
void release_fork_wiped_page(std::span<std::uint8_t> page) noexcept;
}  // namespace detail

}  // namespace quarn::platform
