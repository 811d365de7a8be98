#pragma once

namespace quarn::model {

// The version comes from the project (CMake's project version).
inline constexpr const char* kVersion = QUARN_VERSION;

}  // namespace quarn::model
