#include "platform/unique_random.h"

#include <algorithm>
#include <cstring>

#include "core/random.h"

namespace quarn::platform {

namespace {

// The calling thread's block: a count of the bytes left, then the bytes, on a fork-wiped page.
// Bytes are taken from the end of what is left and zeroed as they go. A forked child finds the
// page zeroed, so a count of 0: it draws a block of its own before handing anything out.
class Stash {
 public:
  Stash() : page_(detail::allocate_fork_wiped_page()) {}
  Stash(const Stash&) = delete;
  Stash& operator=(const Stash&) = delete;
  ~Stash() { detail::release_fork_wiped_page(page_); }

  core::Status take(std::span<std::uint8_t> out) {
    if (page_.size() <= sizeof(std::uint32_t) || out.size() > capacity()) {
      return core::secure_random_fill(out);
    }
    std::uint32_t left = 0;
    std::memcpy(&left, page_.data(), sizeof left);
    if (left < out.size()) {
      // Whatever a failed draw left in the block is never handed out.
      std::memset(page_.data(), 0, sizeof left);
      if (auto st = core::secure_random_fill(bytes()); !st) return st;
      left = static_cast<std::uint32_t>(capacity());
    }
    std::uint8_t* from = bytes().data() + left - out.size();
    std::copy(from, from + out.size(), out.begin());
    std::fill(from, from + out.size(), std::uint8_t{0});
    left -= static_cast<std::uint32_t>(out.size());
    std::memcpy(page_.data(), &left, sizeof left);
    return {};
  }

 private:
  std::size_t capacity() const { return page_.size() - sizeof(std::uint32_t); }
  std::span<std::uint8_t> bytes() { return page_.subspan(sizeof(std::uint32_t)); }

  std::span<std::uint8_t> page_;
};

}  // namespace

core::Status unique_random_bytes(std::span<std::uint8_t> out) {
  thread_local Stash stash;
  return stash.take(out);
}

}  // namespace quarn::platform
