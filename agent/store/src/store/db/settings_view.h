#pragma once

// The agent's one live copy of its settings: the settings of one moment (AgentSettings, read
// through the rows of store/db/settings_table.h) behind a read/write lock. Start-up loads it once
// and hands it to the backend client, the jobs and the execution; a copy is a handle on the same
// record. Every read copies one value of the current record under the read lock (never held
// while waiting for anything else); `reload` reads the table outside the lock and swaps the whole
// record in, so a settings change reaches every reader at its next read.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/error.h"
#include "store/db/settings_table.h"

namespace quarn::store::db {

class SettingsView {
 public:
  // `AgentSettings::load(use_new_device_id)` behind a new lock. Blocks on the database.
  static core::Result<SettingsView> load(bool use_new_device_id);
  explicit SettingsView(AgentSettings record);

  // The setting's value in the current record, e.g. `settings.get(setting::max_events)`.
  template <class T>
  T get(const Setting<T>& s) const {
    return current()->get(s);
  }

  // The current record, whole (values read from it belong together).
  std::shared_ptr<const AgentSettings> current() const;

  // True when `has_registered_device_id` is present and byte-for-byte equal to `device_id`, both
  // read from one record.
  bool is_registered() const;

  // `keep_downloads_for_minutes` × 60 seconds (capped at the largest count of seconds); none when
  // unset.
  std::optional<std::chrono::seconds> keep_downloads_for() const;

  // Reads the settings table again (outside the lock) and swaps in the new record, for every copy
  // of this view. On a read failure returns "Unable to read settings from db" (cause: the load
  // error) and keeps the old record. Logs nothing. Blocks on the database.
  core::Status reload(bool use_new_device_id) const;

 private:
  struct Cell {
    mutable std::shared_mutex mu;
    std::shared_ptr<const AgentSettings> record;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace quarn::store::db
