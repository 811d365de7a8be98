#pragma once

// The self-update at start: the signed release manifest names the current agent and updater
// releases; a newer updater, then a newer agent, is downloaded into the Updates folder, checked
// against its SHA-256 and installed silently through the Windows installer. One attempt per
// product and version within an hour (the updates table). The Upgrade task installs an agent the
// same way through `upgrade_agent`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/semantic_version.h"
#include "net/http_client.h"
#include "net/manifest.h"

namespace quarn::execution::update {

// The versions of the agent and the updater, as the release manifest and the backend give them.
using Version = core::Version;

// ---- the self-update ----

inline constexpr std::string_view kAgentProduct = "KIVLumoAgent";
inline constexpr std::string_view kUpdaterProduct = "KIVLumoUpdater";
inline constexpr std::uint64_t kThrottleWindowSeconds = 3600;

// The fixed waits, places and the manifest fetch; the defaults are the agent's own. Tests give
// short waits and their own folders.
struct Options {
  std::chrono::nanoseconds fetch_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds pause_before_agent = std::chrono::seconds(10);
  std::chrono::nanoseconds pause_after_agent_install = std::chrono::seconds(300);
  // Empty: data_dir::updates_dir().
  std::filesystem::path updates_dir;
  // Empty: the updater's installed executable (platform::updater_executable()).
  std::filesystem::path updater_executable;
  // Blocking; empty: the address from `settings_db::release_manifest_url` and `poll_manifest`
  // without a device id.
  std::function<core::Result<std::optional<net::Manifest>>()> fetch_manifest;
};

// Fetches the release manifest on the blocking pool within `fetch_limit` ("deadline has elapsed"
// after it), then, when one arrived: the updater step (all three updater fields present; its
// result is dropped), a pause, and the agent step, whose error is the check's error. No manifest:
// success at once.
core::Task<core::Status> check_for_updates(Options options);
core::Task<core::Status> check_for_updates();

// Installs the updater when none is installed or the installed one is older than `version`
// (then only when the throttle allows). Errors: a `version` that is no semantic version (it would
// name the installer file) or a `sha256` that is no SHA-256 digest (nothing downloaded), a
// malformed `url`, the download's error, msiexec failing to start. An unreadable installed
// version is logged ("Updater check failed: ...") and ends with success.
core::Task<core::Status> update_updater(std::string version, std::string sha256, std::string url,
                                        net::HttpClient client, Options options);

// Installs the agent `version` when it is newer than this agent and the throttle allows: clears
// stale entries of the Updates folder, downloads and checks the installer, runs msiexec and then
// waits `pause_after_agent_install` (the installer normally ends this process first). A
// `version` that is no semantic version counts as 0.0.0: nothing is done, quietly. Errors: a
// `sha256` that is no SHA-256 digest (nothing downloaded), a malformed `url`, the download's
// error, msiexec failing to start.
core::Task<core::Status> upgrade_agent(std::string version, std::string sha256, std::string url,
                                       net::HttpClient client, Options options);
// The same with the agent's own waits and places.
core::Task<core::Status> upgrade_agent(std::string version, std::string sha256, std::string url,
                                       net::HttpClient client);

// The installer file name of a product and version text: "KIVLumoAgent-5.12.0.msi".
std::string installer_name(std::string_view product, std::string_view version_text);

// True for an entry of the Updates folder that the agent upgrade deletes: every entry with a name
// other than the running agent's installer and the installer about to be downloaded.
bool is_stale_installer_file(const std::filesystem::path& entry, std::string_view new_installer);

// The stale entries of `folder` in listing order; none when it cannot be listed. Blocks briefly.
std::vector<std::filesystem::path> stale_installer_files(const std::filesystem::path& folder,
                                                         std::string_view new_installer);

}  // namespace quarn::execution::update
