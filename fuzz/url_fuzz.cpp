// libFuzzer target for the agent's URL type (`Url::parse` and `Url::resolve`, core/url.h).
//
// Every input gives a URL or an error, never a crash or a hang. The input is a base URL text,
// optionally followed by a tab (never part of a URL: control characters are refused) and a
// reference. A URL that parses writes a text that reads back as the same URL, and so does a
// resolved reference; a reference resolved against no base is parsed as an absolute URL; the
// parts the connection uses hold no space or control character; and a query or a path segment
// set through the type keeps the serialisation reading back as the same URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The URL's text reads back as the same URL, and the parts a request carries are clean.
void check_url(const quarn::core::Url& url) {
  const std::string href = url.href();
  auto again = quarn::core::Url::parse(href);
  check(again && *again == url && again->href() == href);
  check(plain(href));
  check(url.host().find(' ') == std::string::npos && plain(url.host()));
  if (!url.has_opaque_path()) check(url.request_target().find(' ') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quarn::core::Url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t tab = input.find('\t');
  const std::string_view base_text = input.substr(0, tab);

  auto base = Url::parse(base_text);
  if (base) check_url(*base);
  if (tab == std::string_view::npos) return 0;

  const std::string_view reference = input.substr(tab + 1);
  auto alone = Url().resolve(reference);
  auto parsed = Url::parse(reference);
  check(static_cast<bool>(alone) == static_cast<bool>(parsed));
  if (alone) check(*alone == *parsed);
  if (!base) return 0;

  auto resolved = base->resolve(reference);
  if (!resolved) return 0;
  check_url(*resolved);
  // An absolute reference of another scheme owes nothing to the base.
  if (parsed && parsed->scheme() != base->scheme()) check(*resolved == *parsed);

  resolved->set_query(reference);
  check_url(*resolved);
  // A segment stands for its text; only a segment of dots alone would read back as "." or "..".
  if (reference.find_first_not_of('.') != std::string_view::npos) {
    resolved->append_path_segment(reference);
    if (!resolved->has_opaque_path()) check_url(*resolved);
  }
  return 0;
}
