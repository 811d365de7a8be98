#pragma once

// SHA-256 and SHA-512 (OpenSSL), one-shot and incremental.
//
// OpenSSL's digests fail only when memory runs out; that surfaces as std::bad_alloc, so the
// functions return digests directly.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/crypto/bytes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace quarn::core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha512Digest sha512(ByteView data);
inline Sha512Digest sha512(std::string_view data) { return sha512(as_bytes(data)); }

namespace detail {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const;
};

// An incremental digest of the fixed size N over the algorithm `md`.
template <std::size_t N>
class IncrementalDigest {
 public:
  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  // The digest of everything fed so far; the object then starts over, empty.
  std::array<std::uint8_t, N> finish();

 protected:
  explicit IncrementalDigest(const EVP_MD* md);

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};
}  // namespace detail

// Feed chunks with `update`, then `finish` once (e.g. hashing a download as it arrives).
// Movable, not copyable; one object is not for concurrent use.
class Sha256 : public detail::IncrementalDigest<32> {
 public:
  Sha256();
};

class Sha512 : public detail::IncrementalDigest<64> {
 public:
  Sha512();
};

}  // namespace quarn::core::crypto
