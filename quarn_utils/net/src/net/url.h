#pragma once

#include <boost/url/url_view.hpp>
#include <string>

namespace quarn::net {

// The URL as errors and logs may show it: without user information.
std::string redact_url(const boost::urls::url_view& url);

}  // namespace quarn::net
