#pragma once

#include <boost/url/url.hpp>

#include "core/error.h"

namespace quarn::db::settings_db {

// The release manifest's address: the base `dorvale_url` (the built-in one when unset or not a
// URL), then "v1/devices/release-channels/" resolved against it, then the release channel
// (`release_channel`, "stable" when unset) as ONE percent-encoded path segment and
// "manifest.json". A channel text can never leave the release-channels path. Fails ("Url should
// not fail, expect is safe: " + the reason) only for a base that cannot take a relative path,
// such as "mailto:x".
Result<boost::urls::url> release_manifest_url();

}  // namespace quarn::db::settings_db
