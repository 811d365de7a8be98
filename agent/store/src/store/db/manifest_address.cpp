#include "store/db/manifest_address.h"

#include <optional>
#include <string>

#include "store/db/settings_db.h"
#include "store/db/settings_defaults.h"
#include "store/db/settings_values.h"

namespace quarn::db::settings_db {

Result<Url> release_manifest_url() {
  const std::optional<std::string> stored = get("dorvale_url");
  const Url base = url_or(stored ? &*stored : nullptr, settings::default_dorvale_url());
  const std::string channel = get("release_channel").value_or("stable");

  auto url = base.resolve("v1/devices/release-channels/");
  if (!url) return fail("Url should not fail, expect is safe: " + url.error().display());
  // The path now ends in "/release-channels/", whose last (empty) segment takes the channel;
  // the segment is added already encoded, never resolved, so no channel text can reach
  // another path, the query or another host.
  url->append_path_segment(channel);
  url->append_path_segment("manifest.json");
  url->set_query(std::nullopt);
  url->remove_fragment();
  return url;
}

}  // namespace quarn::db::settings_db
