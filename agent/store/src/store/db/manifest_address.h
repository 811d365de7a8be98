#pragma once

#include "core/error.h"
#include "core/url.h"

namespace quarn::store::db::settings_db {

// The release manifest's address: the base `dorvale_url` (the built-in one when unset or not a
// URL), then "v1/devices/release-channels/" resolved against it by the URL standard, then the
// release channel (`release_channel`, "stable" when unset) as ONE percent-encoded path segment
// (`Url::append_path_segment`) and "manifest.json", with no query or fragment. A channel text can
// never leave the release-channels path. Fails ("Url should not fail, expect is safe: " + the
// reason) for a base that cannot take a relative path, such as "mailto:x", and for a stored
// channel "." or ".." (the refusal of `check_path_segment`), which would name the release-channels
// folder or the one above it.
core::Result<core::Url> release_manifest_url();

}  // namespace quarn::store::db::settings_db
