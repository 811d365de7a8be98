/*
 * Reads the process environment through std::getenv. The function-local static is initialised on
 * the first call, and only once even when calls run concurrently.
 */
#include <cstdlib>

#include "platform/system_proxy.h"

namespace quarn::platform {

const SystemProxy& system_proxy() {
  static const SystemProxy proxy =
      SystemProxy::from_lookup([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      });
  return proxy;
}

}  // namespace quarn::platform
