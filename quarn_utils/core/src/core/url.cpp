// The WHATWG URL Standard's basic URL parser (with and without a base URL), its host parser and
// its serialiser.

#include "core/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/crypto/utf8.h"
#include "core/shown_text.h"

namespace quarn::core {

namespace {

using HostKind = Url::HostKind;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds an upper-case hex letter to lower case; 'F' (0x46) becomes 'f', giving
  // 15. The precondition is that c is a hex digit.
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// ASCII letters only; bytes above 0x7F pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
// A "%" at `i` followed by two hexadecimal digits.
bool escape_at(std::string_view s, std::size_t i) {
  // The precondition is i < s.size(); the bound check makes a "%4" at the very end count as a
  // plain '%'.
  return s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}

// ---- percent-encode sets (bytes of UTF-8: every byte above 0x7E is in every set) ----

bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Each set adds characters to the one it calls: query, then special query (adds the apostrophe) or
// path, then userinfo.
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class Set>
void append_encoded(std::string& out, unsigned char c, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Escapes use upper-case hex: a space in query_set gives "%20", and byte 0xE9 gives "%E9".
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

template <class Set>
std::string encoded(std::string_view s, Set in_set) {
  std::string out;
  for (unsigned char c : s) append_encoded(out, c, in_set);
  return out;
}

// A '%' without two hex digits is kept as is ("%zz" stays "%zz"), and "%41" becomes 'A'. The
// result may not be UTF-8, which is why the host parser passes it through utf8_lossy.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (escape_at(s, i)) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// -1 means no default port; "file" is special but also gets -1.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool special(std::string_view scheme) { return scheme == "file" || default_port(scheme) >= 0; }

// ---- hosts ----

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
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

bool forbidden_domain(unsigned char c) {
  // '%' is refused only here, in the domain check that runs after percent-decoding, so "%25" in a
  // special host decodes to '%' and then fails.
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The host as it will be serialised, together with how it was recognised.
struct Host {
  HostKind kind;
  std::string text;
};

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are
// only ever refused, so they stop growing there.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // "0x" on its own leaves an empty digit string and yields 0. "010" is octal 8. "08" fails
  // because 8 is not an octal digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    }
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping to 2^33 stops uint64 wrap-around while keeping the value above 2^32, so every later
    // range check still refuses it.
    if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
  }
  return v;
}

// Always returns at least one part: "" gives {""}, and "a.b." gives {"a", "b", ""}. Callers rely
// on this when they call back().
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is ignored ("example.1." checks "1"); a host that is only "" gives false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // All digits counts however large the number is, so "a.99999999999" is sent to parse_ipv4 and
    // refused there rather than kept as a domain.
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // Drops one trailing empty part; an empty part in the middle ("1..2") fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n parts the last one fills the remaining 5-n bytes, so it must be below 2^(8*(5-n)). With
  // at most four parts the shift is at most 32, which fits in uint64.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFF);
  }
  return Host{HostKind::Ipv4, std::move(text)};
}

// Reads the text between the brackets into eight 16-bit pieces; compress records the piece index
// where "::" stood. The address is written back in canonical form inside brackets.
Result<Host> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  const Unexpected<Error> invalid = fail("invalid IPv6 address");

  // A leading colon must be "::". Both colons are consumed and piece 0 is left zero, following the
  // standard's step order.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return invalid;
    // A piece already consumed its trailing ':', so a ':' at the start of a piece is the second
    // half of "::"; a second "::" is refused.
    if (at(p) == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read; a fifth stays unread and fails below because it is neither
    // ':' nor the end.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 tail. The pointer moves back so the same digits
    // are re-read as decimal, and the tail needs two free pieces.
    if (at(p) == '.') {
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_digit(at(p))) return invalid;
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return invalid;
          } else {
            *part = *part * 10 + digit;
          }
          if (*part > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon after a piece is refused; "1::" is accepted because its second
      // colon sets compress.
      if (at(p) == -1) return invalid;
    } else if (at(p) != -1) {
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end. For "::1", piece 1 holds 1 and swaps is 1, so
    // address[7] and address[1] swap and the result is seven zeros followed by 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }

  // Written with the first longest run of two or more zero pieces compressed to "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 with a strict '>' means only runs of two or more zeros are compressed, and the
  // first of several equal runs wins: 1:0:0:2:0:0:0:3 becomes "1:0:0:2::3".
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // At index 0 nothing precedes the run, so both colons are written; elsewhere the previous
      // piece already wrote one. A run that reaches the end leaves "1::".
      text += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 0xF;
      // Lower-case hex without leading zeros but with at least one digit: 0x00ab gives "ab", and 0
      // gives "0".
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
    if (i != 7) text += ':';
  }
  text += ']';
  return Host{HostKind::Ipv6, std::move(text)};
}

// ICU reports these too, but the standard's reading (CheckHyphens and VerifyDnsLength off)
// accepts them: "-a.com", "ab--c.com", "a..b", labels longer than 63.
constexpr std::uint32_t kAcceptedIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 ToASCII with the standard's options: CheckBidi, CheckJoiners, non-transitional, no
// STD3 rules (those are left to the forbidden-character check).
Result<std::string> uts46_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return fail("invalid international domain name");
  // First guess at the size; ICU reports the exact length when it does not fit.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow n is the length ICU needs, so the second call gets an exact buffer.
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  // Any ICU error outside the accepted set fails the domain.
  if (U_FAILURE(status) || n < 0 || (info.errors & ~kAcceptedIdnaErrors) != 0) {
    return fail("invalid international domain name");
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Plain ASCII without an "xn--" label (checked case-insensitively) is only lower-cased:
// "Example.COM" becomes "example.com". Anything else goes through ICU, which also checks existing
// punycode labels.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;  // ASCII without a label that starts with "xn--"
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain) {
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--") plain = false;
    }
  }
  std::string ascii;
  if (plain) {
    ascii = lower(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return fail(std::move(converted).error());
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return fail("empty host");
  // The check runs on the converted result, so characters that appear only after mapping are
  // caught too.
  for (unsigned char c : ascii) {
    if (forbidden_domain(c)) return fail("invalid domain character");
  }
  return ascii;
}

Result<Host> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone is refused here; "[]" reaches parse_ipv6 with no pieces and fails there.
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!is_special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return fail("invalid host character");
    }
    // A non-special host is kept as written with controls and non-ASCII bytes percent-encoded; a
    // space or '@', for instance, is refused.
    return Host{input.empty() ? HostKind::Empty : HostKind::Opaque, encoded(input, c0_control_set)};
  }
  auto domain = domain_to_ascii(crypto::utf8_lossy(percent_decode(input)));
  if (!domain) return fail(std::move(domain).error());
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return Host{HostKind::Domain, std::move(*domain)};
}

// ---- the parser ----

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool windows_drive_letter(std::string_view s) {
  // "C:" or "c|"; the normalized form allows only ':'.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// "C:", "C|", "C:/x", "C:?q": a drive letter followed by the end or a delimiter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Covers "%2e" in either case, so "%2E" also counts as "." and "%2E%2e" as "..".
bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The text a URL is read from: control characters refused (see url.h), then the spaces at both
// ends trimmed.
Result<std::string_view> url_input(std::string_view text) {
  if (holds_control_character(text)) return fail("control character in URL");
  // Every C0 control was refused above, so only plain spaces can be left at the ends to trim.
  if (!crypto::is_valid_utf8(text)) return fail("URL is not UTF-8");
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// One-shot state machine over the input. Each step reads one character, or kEof once past the end.
// A step can move p_ back (--p_) to reread the character in its new state, move it forward to skip
// one, or set it to -1 to restart from the beginning.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  // The end test comes after the step, so the kEof step always runs. For "a:" the steps see 'a',
  // ':' and then kEof. A kEof step that moves p_ back makes the new state see kEof again.
  Result<Url> run() {
    for (;;) {
      const int c = at(p_);
      if (auto st = step(c); !st) return fail(std::move(st).error());
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    // Covers p_ == -1 as well as the end.
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }
  // The text after the current character.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next >= in_.size() ? std::string_view() : in_.substr(next);
  }
  // The text from the current character on.
  std::string_view from_here() const {
    // Clamps p_ == -1 (a pending restart) to the start.
    const auto here = static_cast<std::size_t>(std::max<std::ptrdiff_t>(p_, 0));
    return here >= in_.size() ? std::string_view() : in_.substr(here);
  }
  bool is_special() const { return special(url_.scheme_); }
  bool ends_part(int c) const {
    // A backslash ends a part only for special schemes.
    return c == kEof || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\');
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void set_empty_host() {
    url_.host_kind_ = HostKind::Empty;
    url_.host_.clear();
  }

  // Returns an error to stop parsing; an empty Status means continue.
  Status step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          // From p_ 0 this gives -1; run's increment then rereads the first character.
          --p_;
        }
        return {};

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(static_cast<char>(c));
          return {};
        }
        if (c != ':') {
          // Not a scheme after all: the whole text is read again as a relative reference.
          buffer_.clear();
          state_ = State::NoScheme;
          // run's increment turns -1 into 0, so for "foo/bar" the parse restarts from 'f' as a
          // relative reference.
          p_ = -1;
          return {};
        }
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (is_special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          // Anything else, e.g. "mailto:x", has a single opaque path segment.
          url_.opaque_path_ = true;
          url_.path_.assign(1, std::string());
          state_ = State::OpaquePath;
        }
        return {};

      case State::NoScheme:
        if (base_ == nullptr) return fail("relative URL without a base");
        // Against an opaque base only a fragment-only reference works: "#x" against "mailto:a"
        // gives "mailto:a#x".
        if (base_->opaque_path_ && c != '#') {
          return fail("relative URL with a cannot-be-a-base base");
        }
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme_ != "file" ? State::Relative : State::File;
          --p_;
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return {};

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (is_special() && c == '\\')) {
          state_ = State::RelativeSlash;
          return {};
        }
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          shorten_path();
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::RelativeSlash:
        // "/x" keeps the base's authority; "//h" starts a new one.
        if (is_special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::SpecialAuthoritySlashes:
        // Missing slashes are tolerated: "http:h" still reads h as the host, and the next state
        // skips any run of slashes and backslashes.
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};

      case State::Authority:
        if (c == '@') {
          // An earlier '@' belonged to the userinfo, so it is restored as "%40". '%' is outside
          // userinfo_set and stays literal, and "a@b@c" gives the username "a%40b" and the host c.
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (unsigned char b : buffer_) {
            // password_token_seen_ persists, so the first ':' across all '@'-separated chunks
            // splits username from password.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, userinfo_set);
          }
          buffer_.clear();
          return {};
        }
        if (ends_part(c)) {
          if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
          // Rewinds over the collected text and the delimiter so that Host rereads only what
          // follows the last '@'. For "u@h:80/", at '/' the buffer is "h:80" and p_ moves back to
          // the '@'; run's increment then lands on 'h'.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
          return {};
        }
        buffer_ += static_cast<char>(c);
        return {};

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail("empty host");
          if (Status st = take_host(); !st) return st;
          state_ = State::Port;
          return {};
        }
        if (ends_part(c)) {
          --p_;
          // An empty host is refused only for special schemes; a non-special one gets
          // HostKind::Empty from parse_host.
          if (is_special() && buffer_.empty()) return fail("empty host");
          if (Status st = take_host(); !st) return st;
          state_ = State::PathStart;
          return {};
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
        return {};

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
          return {};
        }
        if (ends_part(c)) {
          if (!buffer_.empty()) {
            std::uint64_t port = 0;
            // Leading zeros are allowed ("080"); past the limit the value stops growing.
            for (char d : buffer_) {
              // The 2^20 cap prevents overflow on long inputs and still fails the 65535 check.
              port = std::min<std::uint64_t>(port * 10 + static_cast<std::uint64_t>(d - '0'),
                                             std::uint64_t{1} << 20);
            }
            if (port > 65535) return fail("invalid port number");
            if (static_cast<int>(port) == default_port(url_.scheme_)) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
          return {};
        }
        // Any other character, e.g. in "h:8a", fails.
        return fail("invalid port number");

      case State::File:
        url_.scheme_ = "file";
        // The host starts empty and may be taken from the base below.
        set_empty_host();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_here()) && !base_->path_.empty() &&
                normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (windows_drive_letter(buffer_)) {
            // "file://C:/x": the letter is the path's start, not a host (the buffer goes on).
            state_ = State::Path;
          } else if (buffer_.empty()) {
            set_empty_host();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, true);
            if (!host) return fail(std::move(host).error());
            if (host->text == "localhost") {
              set_empty_host();
            } else {
              url_.host_kind_ = host->kind;
              url_.host_ = std::move(host->text);
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
          return {};
        }
        buffer_ += static_cast<char>(c);
        return {};

      case State::PathStart:
        // For special schemes a leading slash or backslash is consumed here, and any other
        // character is reread in Path.
        if (is_special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return {};

      case State::Path:
        if (c == kEof || c == '/' || (is_special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (is_special() && c == '\\');
          // A dot segment without a slash after it still leaves an empty final segment: "/a/.."
          // gives [""], written "/". "/a/b/../c" gives a, c.
          if (double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (single_dot(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment of a file path is normalized: "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          }
          return {};
        }
        // '%' is outside path_set, so existing escapes pass through unchanged.
        append_encoded(buffer_, static_cast<unsigned char>(c), path_set);
        return {};

      case State::OpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths escape only controls and non-ASCII bytes.
          append_encoded(url_.path_[0], static_cast<unsigned char>(c), c0_control_set);
        }
        return {};

      case State::Query:
        if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          if (is_special()) {
            // The apostrophe is escaped only in queries of special URLs.
            append_encoded(*url_.query_, static_cast<unsigned char>(c), special_query_set);
          } else {
            append_encoded(*url_.query_, static_cast<unsigned char>(c), query_set);
          }
        }
        return {};

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), fragment_set);
        return {};
    }
    return {};
  }

  Status take_host() {
    auto host = parse_host(buffer_, is_special());
    if (!host) return fail(std::move(host).error());
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    buffer_.clear();
    return {};
  }

  std::string_view in_;
  const Url* base_;
  // Signed so that it can hold -1 for a restart.
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']' so that ':' does not start a port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

Result<Url> Url::parse(std::string_view text) {
  auto input = url_input(text);
  if (!input) return fail(std::move(input).error());
  return UrlParser(*input, nullptr).run();
}

Result<Url> Url::resolve(std::string_view reference) const {
  auto input = url_input(reference);
  if (!input) return fail(std::move(input).error());
  // An empty URL as the base counts as no base, so a relative reference then fails as "relative
  // URL without a base".
  return UrlParser(*input, empty() ? nullptr : this).run();
}

bool Url::is_special() const { return special(scheme_); }

// Gives nullopt for schemes without a default port, "file" included.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  const int dflt = default_port(scheme_);
  if (dflt < 0) return std::nullopt;
  return static_cast<std::uint16_t>(dflt);
}

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  // Each segment gets a leading slash: [] gives "", [""] gives "/", and ["a", ""] gives "/a/".
  for (const std::string& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  if (empty()) return {};
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // An empty password is left out, but an empty username with a password still writes ":pw@".
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host a path starting with an empty segment would read back as one ("//p").
  if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::request_target() const {
  std::string out = path();
  if (query_) out += "?" + *query_;
  return out;
}

// nullopt removes the query, while "" keeps an empty one that serialises as "?". '%' is not
// escaped, so existing escapes stay.
void Url::set_query(std::optional<std::string_view> text) {
  if (!text) {
    query_.reset();
    return;
  }
  std::string out;
  for (unsigned char c : *text) {
    if (is_special()) {
      append_encoded(out, c, special_query_set);
    } else {
      append_encoded(out, c, query_set);
    }
  }
  query_ = std::move(out);
}

void Url::remove_credentials() {
  username_.clear();
  password_.clear();
}

void Url::append_path_segment(std::string_view text) {
  if (opaque_path_) return;
  std::string segment;
  // Text made only of dots is escaped in full (".." becomes "%2E%2E") so that it is never read as
  // a dot segment.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
    for (std::size_t i = 0; i < text.size(); ++i) segment += "%2E";
  } else {
    segment = percent_encoded(text);
  }
  // A trailing empty segment is replaced: the path "/" plus "a" becomes "/a", not "//a".
  if (!path_.empty() && path_.back().empty()) {
    path_.back() = std::move(segment);
  } else {
    path_.push_back(std::move(segment));
  }
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Everything else is escaped, '/' and '%' included: "a b/c" becomes "a%20b%2Fc".
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quarn::core
