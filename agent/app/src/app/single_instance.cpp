#include "app/single_instance.h"

#include <mutex>
#include <optional>

#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "platform/instance_lock.h"
#include "platform/private_files.h"

namespace quarn::app {

namespace {

constexpr std::string_view kLogTarget = "quarn::utils::machine_utils::windows_utils";

std::mutex g_claim_mu;
// Held until the process ends; the system releases the lock then, however it ends.
std::optional<platform::InstanceLock> g_claim;

}  // namespace

DataFolderClaim claim_data_folder() {
  std::lock_guard<std::mutex> lock(g_claim_mu);
  if (g_claim) return DataFolderClaim::Held;
  const std::filesystem::path root = core::data_dir::root();
  if (core::Status made = platform::make_private_folder(root); !made) {
    // Most often the agent was started by an account that may not open the folder (not root).
    core::panic_with_advice(
        "Unable to use the data folder: " + made.error().display(),
        "Run the agent as root (or as the account it runs under as a service), or "
        "give it a data folder of its own with KIV_DATA_DIR.");
  }
  auto claimed = platform::lock_instance(root);
  if (claimed) {
    g_claim.emplace(std::move(*claimed));
    return DataFolderClaim::Held;
  }
  if (claimed.error().held_elsewhere) return DataFolderClaim::AnotherInstance;
  // As when the process count cannot be run (a file system that cannot lock a folder, say): the
  // check counts as passed.
  QLOG_ERROR("Unable to check for other KIV Lumo Agent services");
  return DataFolderClaim::Unchecked;
}

}  // namespace quarn::app
