/*
 * Gives each thread its own Mersenne Twister, seeded once from std::random_device, for ordinary
 * draws. Secure bytes come from OpenSSL's RAND_bytes, and secure_random_bytes allocates and then
 * delegates to secure_random_fill.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace quarn::core {

namespace {
class ThreadRng final : public RandomSource {
 public:
  ThreadRng() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }
  std::uint64_t below(std::uint64_t bound) override {
    if (bound == 0) throw std::invalid_argument("cannot sample empty range");
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(gen_);
  }

 private:
  std::mt19937_64 gen_;
};
}  // namespace

RandomSource& thread_rng() {
  thread_local ThreadRng rng;
  return rng;
}

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto st = secure_random_fill(out); !st) return fail(std::move(st).error());
  return out;
}

Status secure_random_fill(std::span<std::uint8_t> out) {
  // An empty span succeeds without calling RAND_bytes, which reports success only by returning 1.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("system random source failed");
  }
  return {};
}

}  // namespace quarn::core
