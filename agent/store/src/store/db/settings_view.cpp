#include "store/db/settings_view.h"

#include <limits>
#include <mutex>
#include <utility>

namespace quarn::store::db {

core::Result<SettingsView> SettingsView::load(bool use_new_device_id) {
  auto loaded = AgentSettings::load(use_new_device_id);
  if (!loaded) return core::fail(std::move(loaded).error());
  return SettingsView(std::move(*loaded));
}

SettingsView::SettingsView(AgentSettings record) : cell_(std::make_shared<Cell>()) {
  cell_->record = std::make_shared<const AgentSettings>(std::move(record));
}

std::shared_ptr<const AgentSettings> SettingsView::current() const {
  std::shared_lock lock(cell_->mu);
  return cell_->record;
}

bool SettingsView::is_registered() const {
  // Both ids from one record: a reload in between must not pair an old id with a new one.
  const auto record = current();
  const auto registered = record->get(setting::has_registered_device_id);
  return registered && *registered == record->get(setting::device_id);
}

std::optional<std::chrono::seconds> SettingsView::keep_downloads_for() const {
  const auto minutes = get(setting::keep_downloads_for_minutes);
  if (!minutes) return std::nullopt;
  using Rep = std::chrono::seconds::rep;
  constexpr auto kMaxMinutes = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 60);
  if (*minutes > kMaxMinutes) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<Rep>(*minutes) * 60);
}

core::Status SettingsView::reload(bool use_new_device_id) const {
  // The database is read before the lock is taken, so readers never wait for it.
  auto loaded = AgentSettings::load(use_new_device_id);
  if (!loaded)
    return core::fail(core::Error("Unable to read settings from db", std::move(loaded).error()));
  auto fresh = std::make_shared<const AgentSettings>(std::move(*loaded));
  {
    std::unique_lock lock(cell_->mu);
    cell_->record.swap(fresh);
  }
  // The old record goes here, outside the lock.
  return {};
}

}  // namespace quarn::store::db
