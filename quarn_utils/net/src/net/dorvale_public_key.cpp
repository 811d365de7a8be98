#include "net/dorvale_public_key.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/crypto/base64.h"
#include "core/panic.h"
#include "logger/logger.h"

namespace quarn::net::sigv4 {

namespace {

constexpr std::string_view kLogTarget = "quarn_utils::sigv4::dorvale_public_key::dorvale";

constexpr std::string_view kKeyIdSetting = "dorvale_public_key_id";
constexpr std::string_view kPublicKeySetting = "dorvale_public_key";
constexpr std::string_view kBuiltinKeyId = QUARN_BUILTIN_DORVALE_KEY_ID;
constexpr std::string_view kBuiltinPublicKey = QUARN_BUILTIN_DORVALE_PUBLIC_KEY;
constexpr const char* kInvalidKeyPanic = "Public key is not valid: ()";

struct SourceCell {
  std::mutex mu;
  KeySettingSource source;  // empty: the built-in values
};

SourceCell& source_cell() {
  // Never destroyed: a thread still at work while the process ends may read the key.
  static SourceCell* cell = new SourceCell;
  return *cell;
}

// The setting from the installed source, else `fallback`. The source runs outside the lock: it
// may block on the store.
std::string setting_or(std::string_view setting, std::string_view fallback) {
  KeySettingSource current;
  {
    std::lock_guard<std::mutex> lock(source_cell().mu);
    current = source_cell().source;
  }
  std::optional<std::string> stored;
  if (current) stored = current(setting);
  return stored ? std::move(*stored) : std::string(fallback);
}

// A value computed once, on first use, under a lock that other first users wait on. A failed
// computation is remembered and not tried again.
template <class T>
class OnceValue {
 public:
  enum State : int { kEmpty = 0, kReady = 1, kFailed = 2 };

  template <class Compute>
  const T* get(Compute&& compute) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kEmpty) {
      std::lock_guard<std::mutex> lock(mu_);
      s = state_.load(std::memory_order_relaxed);
      if (s == kEmpty) {
        value_ = compute();
        s = value_ ? kReady : kFailed;
        state_.store(s, std::memory_order_release);
      }
    }
    return s == kReady ? &*value_ : nullptr;
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    value_.reset();
    state_.store(kEmpty, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
};

OnceValue<std::string>& key_id_slot() {
  static OnceValue<std::string> slot;
  return slot;
}

OnceValue<core::crypto::Ed25519PublicKey>& public_key_slot() {
  static OnceValue<core::crypto::Ed25519PublicKey> slot;
  return slot;
}

std::optional<core::crypto::Ed25519PublicKey> load_public_key() {
  const std::string text = setting_or(kPublicKeySetting, kBuiltinPublicKey);
  auto bytes = core::crypto::base64_decode(text);
  if (!bytes) {
    QLOG_ERROR("Public key is not valid: {}", bytes.error().display());
    return std::nullopt;
  }
  auto key = core::crypto::Ed25519PublicKey::from_bytes(*bytes);
  if (!key) {
    QLOG_ERROR("Public key is not valid: {}", key.error().display());
    return std::nullopt;
  }
  return std::move(*key);
}

}  // namespace

void set_key_setting_source(KeySettingSource source) {
  std::lock_guard<std::mutex> lock(source_cell().mu);
  source_cell().source = std::move(source);
}

const std::string& dorvale_public_key_id() {
  return *key_id_slot().get(
      [] { return std::optional<std::string>(setting_or(kKeyIdSetting, kBuiltinKeyId)); });
}

const core::crypto::Ed25519PublicKey& dorvale_public_key() {
  const core::crypto::Ed25519PublicKey* key = public_key_slot().get(&load_public_key);
  if (key == nullptr) core::panic(kInvalidKeyPanic);
  return *key;
}

namespace testing {
void reset_dorvale_public_key() {
  key_id_slot().reset();
  public_key_slot().reset();
}
}  // namespace testing

}  // namespace quarn::net::sigv4
