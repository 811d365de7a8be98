/*
 * Computes SHA-256 and SHA-512 through OpenSSL's EVP interface, either in one call or fed in
 * chunks. Both paths share the algorithm descriptors fetched once by sha256_md and sha512_md. An
 * incremental digest creates and initializes its context in the constructor, takes any number of
 * update calls, and finish returns the digest and reinitializes the context so the same object can
 * hash the next message. Every OpenSSL failure, and every output length other than N, is thrown as
 * std::bad_alloc.
 */
#include "core/crypto/sha.h"

#include <openssl/evp.h>

#include <new>

namespace quarn::core::crypto {

namespace {

// Fetched once: an implicit fetch on every call would cost a provider lookup each time.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // When the fetch returns null the built-in descriptor is used instead, so the cached pointer
    // is never null.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

const EVP_MD* sha512_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return fetched != nullptr ? fetched : EVP_sha512();
  }();
  return md;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A length other than N counts as failure, so a returned array is always fully written.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return one_shot<32>(sha256_md(), data); }
Sha512Digest sha512(ByteView data) { return one_shot<64>(sha512_md(), data); }

namespace detail {

void MdCtxDeleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

template <std::size_t N>
IncrementalDigest<N>::IncrementalDigest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) throw std::bad_alloc();
}

template <std::size_t N>
void IncrementalDigest<N>::update(ByteView data) {
  // An empty chunk skips the OpenSSL call.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

template <std::size_t N>
std::array<std::uint8_t, N> IncrementalDigest<N>::finish() {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // Reinitializing right after the final step is what leaves the object empty and ready for a new
  // message.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N ||
      EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

// The member definitions exist only in this file, so these two sizes are the only ones that can be
// used.
template class IncrementalDigest<32>;
template class IncrementalDigest<64>;

}  // namespace detail

Sha256::Sha256() : IncrementalDigest<32>(sha256_md()) {}
Sha512::Sha512() : IncrementalDigest<64>(sha512_md()) {}

}  // namespace quarn::core::crypto
