/*
 * Rewrites a URL, read the way the URL Standard reads it, into text that RFC 3986 can hold, so
 * that a strict URI parser accepts what browsers accept. url_standard_to_uri trims whitespace and
 * splits off the scheme, then the fragment and query from the end. It reads userinfo, host and
 * port through read_authority, resolves the path through path_of, and percent-encodes each part
 * with append_encoded. Hosts of special schemes are percent-decoded, mapped to ASCII with ICU's
 * UTS #46 processing and, when the last label is numeric, rewritten as a dotted IPv4 address. Each
 * failure carries a short reason string.
 */
#include "websockets/url_standard.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::websockets {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A "%" at `i` followed by two hexadecimal digits.
bool escape_at(std::string_view s, std::size_t i) {
  // Bounds are checked before reading, so a "%" near the end is not an escape: "a%4" has none.
  return s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}
// Lowercases ASCII only, so the result never depends on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Lists "file", but url_standard_to_uri excludes it, so file URLs get the generic handling.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Characters RFC 3986 allows unencoded in a path segment besides the unreserved ones.
bool rfc_pchar(char c) {
  // Letters, digits and the characters listed here. Every other byte, all non-ASCII included, is
  // escaped by append_encoded.
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '-':
    case '.':
    case '_':
    case '~':
      return true;
    default:
      return is_alpha(c) || is_digit(c);
  }
}

// Which URI part a string goes into; append_encoded widens or narrows rfc_pchar for each part.
enum class Part { Userinfo, Path, Query, Fragment, Opaque };

// Appends `s`, percent-encoding what the part cannot carry. A "%" that starts a valid escape is
// kept; any other "%" is written "%25" (the standard keeps it raw, which RFC 3986 cannot).
void append_encoded(std::string& out, std::string_view s, Part part) {
  // Uppercase hexadecimal digits, so the byte 0xE9 is written "%E9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // "%41" stays "%41", while "%zz" becomes "%25zz".
      if (escape_at(s, i)) {
        out += c;
      } else {
        out += "%25";
      }
      continue;
    }
    bool keep = rfc_pchar(c);
    // ":" and "@" would split user from password or end the userinfo, so they are escaped here.
    if (part == Part::Userinfo) keep = keep && c != ':' && c != '@';
    // RFC 3986 allows "/" and "?" in a query and a fragment.
    if (part == Part::Query || part == Part::Fragment) keep = keep || c == '/' || c == '?';
    // An opaque path such as "mailto:a/b" keeps its slashes.
    if (part == Part::Opaque) keep = keep || c == '/';
    if (keep) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

// Compared case-insensitively, so "%2E" counts as ".".
bool single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool double_dot(std::string_view seg) {
  const std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path after the authority (or of a URL without one): segments split at "/" (and "\" for
// the special schemes), dot segments resolved, each segment encoded.
std::string path_of(std::string_view path, bool is_special) {
  // `path` is empty or starts with a separator.
  if (path.empty()) return is_special ? "/" : "";
  // Skips the leading separator; each pass then reads one segment up to the next separator.
  std::size_t start = 1;
  std::vector<std::string> out;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(is_special && path[end] == '\\')) ++end;
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end >= path.size();
    // ".." drops the previous segment, if there is one. At the end it leaves an empty segment so
    // the path ends in "/": "/a/b/.." gives "/a/".
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      // "/a/." gives "/a/".
      if (last) out.emplace_back();
    } else {
      // Every other segment, empty ones included, is kept encoded, so "/a//b" keeps its double
      // slash.
      std::string encoded;
      append_encoded(encoded, seg, Part::Path);
      out.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string joined;
  for (const auto& seg : out) {
    joined += '/';
    joined += seg;
  }
  if (joined.empty()) joined = "/";
  return joined;
}

// One IPv4 part as the standard reads it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part fails, which makes "1..2" invalid.
  if (s.empty()) return std::nullopt;
  int base = 10;
  // "0x1A" is read as 26 and "017" as 15, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" or "0" prefix with nothing after it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (is_digit(c))
      d = c - '0';
    else if (base == 16 && is_hex(c))
      d = lower(c) - 'a' + 10;
    // A digit beyond the base fails, as with "08" read as octal.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return v;  // far out of range already; stop growing
  }
  return v;
}

// Whether the last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single trailing dot is ignored, so "1.2.3.4." looks at "4".
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  const std::string_view last = labels.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // "example.123" ends in a number, so it is handed to ipv4, where "example" then fails.
    if (digits) return true;
  }
  // Otherwise only a valid "0x" hexadecimal last label counts, as in "a.0x1f".
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Joins up to four parts into one 32-bit address and writes it dotted. The last part fills all the
// remaining bytes, so "127.1" and "0x7f000001" both give 127.0.0.1.
Result<std::string> ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part except the last must fit in one byte.
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n parts, the last covers 5 - n bytes: four bytes when there is one part, one byte when
  // there are four.
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Part i goes into byte 3 - i, counting from the low end.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Decodes only valid escapes; a stray "%" is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (escape_at(s, i)) {
      // escape_at has already checked both characters as hexadecimal, so stoi reads exactly these
      // two digits.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A character no host may hold (the standard's forbidden host code points).
bool forbidden_host(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A domain of a special URL in its ASCII form (UTS #46 processing, as the standard asks).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // A pure ASCII domain skips ICU and is only lowercased.
  if (ascii) {
    out = lower(domain);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing with the bidi and CONTEXTJ checks; any error ICU reports rejects
    // the domain.
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return fail("invalid domain character");
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // ICU reports a failing status when the ASCII form does not fit these 512 bytes, and that
    // status rejects the domain.
    std::array<char, 512> buffer{};
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               buffer.data(), static_cast<int32_t>(buffer.size()), &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0) return fail("invalid domain character");
    out.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  // An empty result is reported as an empty host rather than as a bad character.
  if (out.empty()) return fail("empty host");
  for (char c : out) {
    // The check runs after decoding and mapping, so "%2F" in a host is rejected as a "/".
    if (forbidden_host(c) || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("invalid domain character");
    }
  }
  // A host whose last label is numeric must be a valid IPv4 address, and it comes back in dotted
  // form.
  if (ends_in_number(out)) return ipv4(out);
  return out;
}

struct Authority {
  std::string userinfo;  // encoded, without the "@"
  std::string host;      // as written in the URI
  std::string port;      // digits, or empty
};

Result<Authority> read_authority(std::string_view authority, bool is_special) {
  Authority out;
  // Splits at the last "@", so an "@" in the password stays in the userinfo, encoded: "u:p@ss@h"
  // gives "u:p%40ss".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // Only the first ":" separates user from password; any later one is escaped.
    const auto colon = info.find(':');
    append_encoded(out.userinfo, info.substr(0, colon), Part::Userinfo);
    if (colon != std::string_view::npos) {
      out.userinfo += ':';
      append_encoded(out.userinfo, info.substr(colon + 1), Part::Userinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host ends at "]", and only ":port" may follow it.
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port[0] != ':') return fail("invalid port number");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (!is_digit(c)) return fail("invalid port number");
  }
  std::size_t first = 0;
  while (first + 1 < port.size() && port[first] == '0') ++first;
  port.remove_prefix(port.empty() ? 0 : first);
  // The length limit keeps stoul within range before the 65535 check.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port number");
  }
  out.port = std::string(port);

  if (!host.empty() && host[0] == '[') {
    out.host = lower(host);  // Boost.URL checks the address itself
  } else if (is_special) {
    if (host.empty()) return fail("empty host");
    // Escapes are decoded first, so "%41" in a host reads as "A" and is then lowercased to "a".
    auto domain = domain_to_ascii(percent_decode(host));
    if (!domain) return fail(std::move(domain).error());
    out.host = std::move(*domain);
  } else {
    // An opaque host: kept as written, what a URI cannot hold percent-encoded.
    for (char c : host) {
      // A non-special host with a space, "/", "@" or another forbidden character fails.
      if (forbidden_host(c)) return fail("invalid host character");
    }
    // Encoded as a path segment would be, so any byte outside rfc_pchar becomes an escape.
    append_encoded(out.host, host, Part::Path);
  }
  return out;
}

}  // namespace

// Returns the URI text, or a short reason string on failure.
Result<std::string> url_standard_to_uri(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  std::size_t colon = std::string::npos;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".". Any other character before
  // a ":" means the input has no scheme.
  if (!input.empty() && is_alpha(input[0])) {
    for (std::size_t i = 1; i < input.size(); ++i) {
      const char c = input[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  // "example.com/x" and "/x" have no scheme and fail here.
  if (colon == std::string::npos) return fail("relative URL without a base");
  const std::string scheme = lower(std::string_view(input).substr(0, colon));
  // "file" is on the standard's special list, but it gets the generic handling here.
  const bool is_special = special(scheme) && scheme != "file";
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query, from the end.
  std::optional<std::string_view> fragment;
  // The first "#" starts the fragment, so a "?" after it belongs to the fragment; the query is
  // looked for only before it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string out = scheme + ":";
  // A backslash counts as a slash only for special schemes.
  auto is_slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };
  if (is_special) {
    // Any run of slashes and backslashes starts the authority, even none at all.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  }
  // A non-special URL needs exactly "//" for an authority: "foo:/x" is a path and "foo:x" is
  // opaque.
  const bool has_authority =
      is_special || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]));
  if (has_authority) {
    if (!is_special) rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    auto authority = read_authority(rest.substr(0, end), is_special);
    if (!authority) return fail(std::move(authority).error());
    out += "//";
    if (!authority->userinfo.empty()) out += authority->userinfo + "@";
    out += authority->host;
    if (!authority->port.empty()) out += ":" + authority->port;
    // For special URLs the path is never empty, since path_of gives at least "/".
    out += path_of(rest.substr(end), is_special);
  } else if (!rest.empty() && rest[0] == '/') {
    // "foo:/a/../b" becomes "foo:/b".
    out += path_of(rest, false);
  } else {
    // An opaque path is neither split nor resolved: "mailto:a b" becomes "mailto:a%20b".
    append_encoded(out, rest, Part::Opaque);
  }
  if (query) {
    out += '?';
    append_encoded(out, *query, Part::Query);
  }
  if (fragment) {
    out += '#';
    append_encoded(out, *fragment, Part::Fragment);
  }
  return out;
}

}  // namespace quarn::websockets
