/*
 * Builds the updater's path from the parent of the data folder.
 */
#include "core/data_dir.h"
#include "platform/install_paths.h"

namespace quarn::platform {

std::filesystem::path updater_executable() {
  std::filesystem::path root = core::data_dir::root();
  // "/x/data/" becomes "/x/data", so its parent is "/x".
  if (!root.has_filename()) root = root.parent_path();  // written with a final "/"
  return root.parent_path() / "KIVLumoUpdater" / "kiv-lumo-updater.exe";
}

}  // namespace quarn::platform
