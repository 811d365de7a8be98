#pragma once

// The agent's one URL type: a URL as the WHATWG URL Standard parses it (what browsers run), kept
// as the standard's URL record and written by the standard's serialiser. Every address the agent
// uses (the settings, the backend's requests joined from the base URL, the websocket URL, the
// proxy, asset and update addresses) is one of these, and what goes on the wire (request line,
// Host header, TLS server name, resolver, CONNECT line) is taken from its serialised parts, so an
// address accepted when it is set is the one requested.
//
// Where the standard reads a text differently from RFC 3986: leading and trailing spaces are
// trimmed; for http, https, ws, wss, ftp and file any run of slashes or backslashes after the
// scheme starts the authority ("http:example.com" is "http://example.com/") and backslashes
// separate path segments; host names are lower-cased, international ones turned into their
// ASCII form (UTS #46) and numeric ones read as IPv4 ("http://0x7f.1/" is 127.0.0.1); IPv6
// addresses are written compressed; a character a URL cannot carry as it is (a space, a quote,
// non-ASCII) is percent-encoded instead of refused, a "%" that starts no escape is kept as it
// is, and characters RFC 3986 reserves ("{", "|", "^", "[" in a query...) stay as written; "."
// and ".." segments, also written "%2e", are resolved (and nothing else: "..%2f" is a segment).
// A host name may hold what DNS names do not ("a{b.com"): the standard refuses only its
// forbidden host code points; such a name goes to the resolver as written.
//
// One difference from the standard: a control character (U+0000 to U+001F, U+007F, and U+0080 to
// U+009F) anywhere in the text is refused, where the standard drops tabs and line breaks, trims
// the other C0 controls at both ends and percent-encodes the C1 ones. A setting is stored and
// used as given, and shown as given: a line break in it would reach a request line or a header,
// and a NEL or a CSI would end a line or drive the terminal of whoever reads it. So no part of a
// URL ever holds a control character, and neither a host nor the path of a URL that has a host
// holds a space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::core {

class Url {
 public:
  enum class HostKind {
    None,    // no host ("mailto:x")
    Empty,   // "file:///x"
    Domain,  // a special URL's host name, ASCII, lower case
    Ipv4,    // dotted decimal
    Ipv6,    // compressed, in brackets
    Opaque,  // a non-special URL's host, percent-encoded as written
  };

  // No URL: `empty()`, `href()` "". Only for values filled in later.
  Url() = default;

  // Parses `text` as an absolute URL. Fails with the standard's validation texts: "relative URL
  // without a base", "empty host", "invalid domain character", "invalid international domain
  // name", "invalid host character", "invalid IPv4 address", "invalid IPv6 address", "invalid
  // port number", and "control character in URL" or "URL is not UTF-8" for texts the standard's
  // parser is not given here.
  static Result<Url> parse(std::string_view text);

  // `reference` parsed against this URL as its base (the standard's reference resolution, as a
  // link in a page at this address is followed): "v1/x" replaces the last path segment, "/v1/x"
  // the whole path, "//h/x" all but the scheme, an absolute URL everything. Fails as `parse`
  // does, and with "relative URL with a cannot-be-a-base base" against a base such as "mailto:x".
  Result<Url> resolve(std::string_view reference) const;

  bool empty() const { return scheme_.empty(); }

  // The standard's serialisation ("href"): parsing it gives this URL again.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case
  // http, https, ws, wss, ftp or file.
  bool is_special() const;
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host ("" for none or an empty one); an IPv6 address in brackets.
  const std::string& host() const { return host_; }
  // The port when the URL names one other than its scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // `port()`, else the scheme's default (80 for http and ws, 443 for https and wss, 21 for ftp).
  std::optional<std::uint16_t> port_or_default() const;
  // "mailto:x": the path is one text, not segments.
  bool has_opaque_path() const { return opaque_path_; }
  // The segments, or the one opaque text, percent-encoded.
  const std::vector<std::string>& path_segments() const { return path_; }
  // The serialised path: "/" and each segment ("/a/b", "/" for a special URL's root), or the
  // opaque text.
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  // What an HTTP request line names: the path and, when there is one, "?" and the query.
  std::string request_target() const;

  // The query becomes `text` (without "?"), percent-encoded as the standard encodes a query
  // (so it cannot end the query or hold a control character or space); none removes it.
  void set_query(std::optional<std::string_view> text);
  void remove_fragment() { fragment_.reset(); }
  void remove_credentials();
  // Adds one path segment that stands for exactly `text`: every byte but the unreserved ones
  // (letters, digits, "-", ".", "_", "~") percent-encoded, and a segment of only dots written
  // "%2E" for each, so that no text adds a segment, a query or a host, and no text of three or
  // more dots (or one with a "%") becomes a "." or "..". The texts "." and ".." themselves have
  // no such form: "%2E" and "%2E%2E" are what the standard resolves as "." and ".." once the
  // URL is read again (by the server too), so a caller refuses them. Like a relative reference,
  // it takes the place of the empty last segment of a path that ends in "/". Not for a URL with
  // an opaque path (nothing changes).
  void append_path_segment(std::string_view text);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `text` with every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// percent-encoded: a value that cannot end or change the URL part it is put in.
std::string percent_encoded(std::string_view text);

}  // namespace quarn::core
