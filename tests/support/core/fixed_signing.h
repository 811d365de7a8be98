#pragma once

// The key and the instant the frame tests sign with: both fixed, so a signed frame is a known
// text.

#include <chrono>

#include "core/crypto/ed25519.h"

namespace quarn::testing {

inline core::Result<core::crypto::Ed25519KeyPair> fixed_signing_key() {
  core::crypto::Ed25519Seed seed{};
  seed.fill(7);
  return core::crypto::Ed25519KeyPair::from_seed(core::crypto::ByteView(seed.data(), seed.size()));
}

inline constexpr auto kFixedSigningTime =
    std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);

}  // namespace quarn::testing
