#include "store/db/manifest_address.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string>

#include "store/db/settings_db.h"
#include "store/db/settings_defaults.h"
#include "store/db/settings_values.h"

namespace quarn::db::settings_db {

namespace {

// One path segment that stands for exactly the given text: every byte but the unreserved ones
// percent-encoded, and a segment of only dots encoded whole so that no resolver takes it for "."
// or "..".
std::string encode_segment(std::string_view text) {
  if (text.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

Result<boost::urls::url> release_manifest_url() {
  const std::optional<std::string> stored = get("dorvale_url");
  boost::urls::url url = url_or(stored ? &*stored : nullptr, settings::default_dorvale_url());
  const std::string channel = get("release_channel").value_or("stable");

  // A relative path needs a hierarchical base (one with an authority or an absolute path).
  if (!url.has_authority() && !url.encoded_path().starts_with('/')) {
    return fail("Url should not fail, expect is safe: relative URL with a cannot-be-a-base base");
  }
  auto ref = boost::urls::parse_relative_ref("v1/devices/release-channels/");
  if (!ref || !url.resolve(*ref)) {
    return fail("Url should not fail, expect is safe: release-channels path");
  }
  // The path now ends in "/release-channels/", whose last (empty) segment takes the channel;
  // the segment is added already encoded, never resolved, so no channel text can reach
  // another path, the query or another host.
  auto segments = url.encoded_segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(encode_segment(channel));
  segments.push_back("manifest.json");
  url.remove_query();
  url.remove_fragment();
  return url;
}

}  // namespace quarn::db::settings_db
