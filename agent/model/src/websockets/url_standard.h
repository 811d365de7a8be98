#pragma once

// Where a browser's URL parser (the WHATWG URL Standard) reads a URL text differently from RFC
// 3986, for settings that hold URLs: white space trimmed and tabs and line breaks dropped;
// for http, https, ws, wss and ftp any run of slashes or backslashes after the scheme starts
// the authority ("http:example.com" is "http://example.com/"), backslashes separate path
// segments, host names are lower-cased (international ones turned into their ASCII form) and
// numeric hosts read as IPv4 ("http://0x7f.1/" is 127.0.0.1); characters a URL cannot carry
// as they are (a space, "{", "|", a "%" that starts no escape, non-ASCII) are percent-encoded
// instead of refused; "." and ".." segments, also written "%2e", are resolved.

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::websockets {

// The URL that the standard's parser makes of `text` (no base), written as an RFC 3986 URI that
// Boost.URL reads. Fails with the standard's validation texts: "relative URL without a base",
// "empty host", "invalid domain character", "invalid IPv4 address", "invalid IPv6 address",
// "invalid port number".
Result<std::string> url_standard_to_uri(std::string_view text);

}  // namespace quarn::websockets
