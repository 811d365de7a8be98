#pragma once

// How the platform stand-ins show an operating-system error: the system's message followed by
// its number, "Permission denied (13)". Seams whose callers word an error themselves give the
// system's error code, and these name it.

#include <string>

namespace quarn::platform {

std::string os_error_text(int err);

// The system's message alone, "Permission denied", for texts that show no number.
std::string os_error_message(int err);

}  // namespace quarn::platform
