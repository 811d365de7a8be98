#include "execution/update/auto_updater.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <exception>
#include <system_error>
#include <variant>

#include "client/backend/agent_http_client.h"
#include "core/data_dir.h"
#include "core/deadline.h"
#include "core/url.h"
#include "execution/command/windows_commands.h"
#include "logger/logger.h"
#include "model/version.h"
#include "platform/file_versions/windows_versions.h"
#include "platform/install_paths.h"
#include "platform/private_files.h"
#include "store/db/manifest_address.h"
#include "store/db/updates_db.h"
#include "system/files/file_downloader.h"
#include "system/files/file_system.h"

namespace quarn::auto_updater {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "quarn::auto_updater";

// A SHA-256 digest as the downloader compares it: 64 hexadecimal digits.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

fs::path updates_dir(const Options& o) {
  return o.updates_dir.empty() ? data_dir::updates_dir() : o.updates_dir;
}

const Version& current_version() {
  static const Version v = Version::parse(kVersion).value_or(Version{});
  return v;
}

Result<std::optional<manifest::Manifest>> default_fetch_manifest() {
  auto url = db::settings_db::release_manifest_url();
  if (!url) return fail(std::move(url).error());
  return manifest::poll_manifest(*url, std::nullopt);
}

// The installer address in its normalised written form, or the parser's error.
Result<std::string> normalised_url(const std::string& text) {
  auto parsed = Url::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  return parsed->href();
}

// Where an installer goes: its file name, the Updates folder and the address it comes from.
struct InstallerPlace {
  std::string file_name;
  fs::path folder;
  std::string address;
};

// The steps before an installer's download, in this order: its digest checked, the attempt
// recorded, the Updates folder made private and the address normalised.
Result<InstallerPlace> prepare_installer(std::string_view product, const std::string& version,
                                         const Version& new_version, const std::string& sha256,
                                         const std::string& url, const Options& options) {
  InstallerPlace place{installer_name(product, version), updates_dir(options), {}};
  if (!is_sha256_hex(sha256)) {
    return fail(fmt::format("'{}': the installer's SHA-256 must be 64 hexadecimal digits",
                            place.file_name));
  }
  if (auto recorded = db::updates_db::record_attempt(product, new_version.to_string()); !recorded) {
    // The attempt goes ahead all the same; only its throttle is lost: the same version may be
    // tried again before the hour is over.
    QLOG_WARN("Unable to record the attempt at {} {}: {}", product, new_version.to_string(),
              recorded.error().display());
  }
  // The installer run next comes from here: the folder must be the agent's alone.
  if (auto st = platform::make_private_folder(place.folder); !st)
    return fail(std::move(st).error());
  auto address = normalised_url(url);
  if (!address) return fail(std::move(address).error());
  place.address = std::move(*address);
  return place;
}

rt::Task<void> pause(std::chrono::nanoseconds d) {
  if (d.count() > 0) co_await rt::sleep(d);
}

// Deletes the stale entries one after another. An entry left behind only takes room: it is
// logged and the upgrade goes on.
rt::Task<void> clear_stale_installers(fs::path folder, std::string new_installer) {
  for (const fs::path& entry : stale_installer_files(folder, new_installer)) {
    std::error_code ec;
    Status removed;
    if (fs::is_directory(fs::symlink_status(entry, ec))) {
      removed = co_await file_system::remove_dir_all(entry);
    } else {
      removed = co_await file_system::remove_file(entry);
    }
    if (!removed) {
      QLOG_WARN("Unable to remove the stale entry {}: {}", entry.string(),
                removed.error().display());
    }
  }
}

}  // namespace

// ---- Updates folder ----

std::string installer_name(std::string_view product, std::string_view version_text) {
  return fmt::format("{}-{}.msi", product, version_text);
}

bool is_stale_installer_file(const fs::path& entry, std::string_view new_installer) {
  if (!entry.has_filename()) return false;
  const std::string name = entry.filename().string();
  return name != installer_name(kAgentProduct, current_version().to_string()) &&
         name != new_installer;
}

std::vector<fs::path> stale_installer_files(const fs::path& folder,
                                            std::string_view new_installer) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_stale_installer_file(it->path(), new_installer)) out.push_back(it->path());
  }
  return out;
}

// ---- the self-update ----

rt::Task<Status> check_for_updates(Options options) {
  std::function<Result<std::optional<manifest::Manifest>>()> fetch_manifest =
      options.fetch_manifest;
  if (!fetch_manifest) fetch_manifest = default_fetch_manifest;
  // A failure of the blocking task itself is the check's error. It is caught there: a branch of
  // the race that throws does not end the race.
  auto fetch = [fetch_manifest]() -> Result<std::optional<manifest::Manifest>> {
    try {
      return fetch_manifest();
    } catch (const std::exception& e) {
      return fail(Error("background task failed", Error(e.what())));
    }
  };

  // The fetch blocks; it runs on the blocking pool and is abandoned when the limit passes (its
  // late result is dropped unseen).
  using FetchResult = Result<std::optional<manifest::Manifest>>;
  std::optional<FetchResult> fetched;
  std::optional<std::string> task_failure;
  bool timed_out = false;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.fetch_limit);
    auto fetch_job = rt::spawn_blocking(std::move(fetch));
    auto deadline = rt::deadline(timer);
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(fetch_job) || std::move(deadline));
    if (raced.index() == 0) {
      fetched.emplace(std::move(std::get<0>(raced)));
    } else {
      rt::check_expired(std::get<1>(raced));
      timed_out = true;
    }
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (timed_out) co_return fail("deadline has elapsed");
  if (task_failure) co_return fail(Error("background task failed", Error(*task_failure)));
  if (!*fetched) co_return fail(std::move(*fetched).error());
  if (!**fetched) co_return Status();
  const manifest::Manifest manifest = std::move(***fetched);

  net::HttpClient client = http_client::build_download_client();
  if (manifest.updater_version && manifest.updater_sha256 && manifest.updater_url) {
    // The updater's failures do not hold up the agent's own upgrade.
    Status updated = co_await update_updater(*manifest.updater_version, *manifest.updater_sha256,
                                             *manifest.updater_url, client, options);
    if (!updated) QLOG_ERROR("Unable to update the updater: {}", updated.error().display());
  }
  co_await pause(options.pause_before_agent);
  co_return co_await upgrade_agent(manifest.version, manifest.sha256, manifest.url, client,
                                   options);
}

rt::Task<Status> check_for_updates() {
  Options options;
  co_return co_await check_for_updates(std::move(options));
}

rt::Task<Status> upgrade_agent(std::string version, std::string sha256, std::string url,
                               net::HttpClient client) {
  Options options;
  co_return co_await upgrade_agent(std::move(version), std::move(sha256), std::move(url),
                                   std::move(client), std::move(options));
}

rt::Task<Status> update_updater(std::string version, std::string sha256, std::string url,
                                net::HttpClient client, Options options) {
  QLOG_DEBUG("Check for updater releases");
  // The version text becomes part of a file name: only a semantic version may.
  auto parsed = Version::parse(version);
  if (!parsed) {
    co_return fail(Error(fmt::format("Invalid updater version '{}'", version), parsed.error()));
  }
  const Version new_version = std::move(*parsed);

  const fs::path executable = options.updater_executable.empty() ? platform::updater_executable()
                                                                 : options.updater_executable;
  auto installed = versions::get_file_version(executable);
  if (!installed) {
    QLOG_ERROR("Updater check failed: {}", installed.error().message());
    co_return Status();
  }
  if (*installed) {
    const Version current{(*installed)->major, (*installed)->minor, (*installed)->patch, {}, {}};
    if (current >= new_version) co_return Status();
    auto may_attempt = [version = new_version.to_string()] {
      return db::updates_db::can_attempt_update(kUpdaterProduct, version, kThrottleWindowSeconds);
    };
    const bool may = co_await rt::run_blocking(std::move(may_attempt));
    if (!may) co_return Status();
    QLOG_INFO("New updater version found, current: '{}' new: '{}'", current.to_string(),
              new_version.to_string());
  } else {
    QLOG_INFO("Installing updater version: '{}'", new_version.to_string());
  }

  auto place = co_await rt::run_blocking(&prepare_installer, kUpdaterProduct, version, new_version,
                                         sha256, url, options);
  if (!place) co_return fail(std::move(place).error());
  auto downloaded = co_await file_downloader::download_asset(
      client, place->address, place->file_name, place->folder, sha256, "updating_updater");
  if (!downloaded) co_return fail(std::move(downloaded).error());

  const fs::path installer = place->folder / place->file_name;
  const fs::path log_path = place->folder / "updater_install.log";
  QLOG_INFO("Silently upgrading to {}, logs in {}, the updater service will restart",
            installer.string(), log_path.string());
  co_return co_await command::windows_commands::install_msi(installer, log_path);
}

rt::Task<Status> upgrade_agent(std::string version, std::string sha256, std::string url,
                               net::HttpClient client, Options options) {
  // A text that is no semantic version counts as 0.0.0, never newer than this agent: the text
  // (which becomes part of a file name) is then never used.
  const Version new_version = Version::parse(version).value_or(Version{});
  const Version& current = current_version();
  if (current >= new_version) co_return Status();
  auto may_attempt = [version = new_version.to_string()] {
    return db::updates_db::can_attempt_update(kAgentProduct, version, kThrottleWindowSeconds);
  };
  const bool may = co_await rt::run_blocking(std::move(may_attempt));
  if (!may) co_return Status();
  QLOG_INFO("New agent version found, current: '{}' new: '{}'", current.to_string(),
            new_version.to_string());

  auto place = co_await rt::run_blocking(&prepare_installer, kAgentProduct, version, new_version,
                                         sha256, url, options);
  if (!place) co_return fail(std::move(place).error());

  co_await clear_stale_installers(place->folder, place->file_name);

  auto downloaded = co_await file_downloader::download_asset(
      client, place->address, place->file_name, place->folder, sha256, "updating_agent");
  if (!downloaded) co_return fail(std::move(downloaded).error());

  const fs::path installer = place->folder / place->file_name;
  const fs::path log_path = place->folder / "install.log";
  QLOG_INFO("Silently upgrading to {}, logs in {}, the service will restart", installer.string(),
            log_path.string());
  Status installed = co_await command::windows_commands::install_msi(installer, log_path);
  if (!installed) co_return installed;
  // The installer normally stops this process before the pause is over.
  co_await pause(options.pause_after_agent_install);
  co_return Status();
}

}  // namespace quarn::auto_updater
