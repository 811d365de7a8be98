#pragma once

// How the platform stand-ins show an operating-system error: the system's message followed by
// its number, "Permission denied (13)".

#include <string>

namespace quarn::platform {

std::string os_error_text(int err);

}  // namespace quarn::platform
