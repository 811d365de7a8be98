#pragma once

// The URL parser of the settings that hold URLs: the basic URL parser of the WHATWG URL Standard
// (what browsers run), for absolute URLs (no base URL). Where it reads a text differently from
// RFC 3986: leading and trailing spaces are trimmed; for http, https, ws, wss, ftp and file any
// run of slashes or backslashes after the scheme starts the authority ("http:example.com" is
// "http://example.com/") and backslashes separate path segments; host names are lower-cased,
// international ones turned into their ASCII form (UTS #46) and numeric ones read as IPv4
// ("http://0x7f.1/" is 127.0.0.1); IPv6 addresses are written compressed; a character a URL
// cannot carry as it is (a space, a quote, non-ASCII) is percent-encoded instead of refused, and
// a "%" that starts no escape is kept as it is; "." and ".." segments, also written "%2e", are
// resolved.
//
// One difference from the standard: a control character (U+0000 to U+001F, U+007F) anywhere in
// the text is refused, where the standard drops tabs and line breaks and trims the others at
// both ends. A setting is stored and used as given, and a line break in it would reach a request
// line or a header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::websockets {

// A parsed URL: the standard's URL record, its components already in their written (encoded)
// form.
struct StandardUrl {
  enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

  std::string scheme;  // lower case
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                   // as written; an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // none also when it is the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one text, not segments
  std::vector<std::string> path;      // the segments, or the one opaque text
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The standard's serialisation ("href").
  std::string href() const;
  // The same URL as an RFC 3986 URI (what Boost.URL and the request line need): `href` with
  // every character the URI's part cannot hold percent-encoded ("{" in a host, "%zz" as
  // "%25zz", a space in an opaque path). Equal to `href` for nearly every URL in use.
  std::string to_uri() const;

  friend bool operator==(const StandardUrl&, const StandardUrl&) = default;
};

// Parses `text` as an absolute URL. Fails with the standard's validation texts: "relative URL
// without a base", "empty host", "invalid domain character", "invalid international domain
// name", "invalid host character", "invalid IPv4 address", "invalid IPv6 address", "invalid
// port number", and "control character in URL" or "URL is not UTF-8" for texts the standard's
// parser is not given here.
Result<StandardUrl> parse_url_standard(std::string_view text);

}  // namespace quarn::websockets
