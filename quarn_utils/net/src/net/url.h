#pragma once

#include <string>

#include "core/url.h"

namespace quarn::net {

// The URL as errors and logs may show it: without user information and fragment.
std::string redact_url(const core::Url& url);

}  // namespace quarn::net
