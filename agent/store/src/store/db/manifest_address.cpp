#include "store/db/manifest_address.h"

#include <string>

#include "store/db/settings_table.h"

namespace quarn::store::db::settings_db {

core::Result<core::Url> release_manifest_url() {
  const core::Url base = read_setting(setting::dorvale_url);
  const std::string channel = read_setting(setting::release_channel);

  auto url = base.resolve("v1/devices/release-channels/");
  if (!url) return core::fail("Url should not fail, expect is safe: " + url.error().display());
  // The path now ends in "/release-channels/", whose last (empty) segment takes the channel;
  // the segment is added already encoded, never resolved, so no channel text can reach
  // another path, the query or another host. A channel of "." or ".." (written into the table
  // by hand: set, it is refused) would be a dot segment, which the server resolves.
  if (core::Status segment = check_path_segment(setting::release_channel.key, channel); !segment) {
    return core::fail("Url should not fail, expect is safe: " + segment.error().display());
  }
  url->append_path_segment(channel);
  url->append_path_segment("manifest.json");
  url->set_query(std::nullopt);
  url->remove_fragment();
  return url;
}

}  // namespace quarn::store::db::settings_db
