#pragma once

// Where the product's programs are installed.

#include <filesystem>

namespace quarn::platform {

// The companion updater's executable, whose version decides the updater's upgrade (on Windows
// C:\Program Files\KIV\KIVLumoUpdater\kiv-lumo-updater.exe). Linux stand-in: the same names
// beside the data folder, under its parent: <data folder>/../KIVLumoUpdater/kiv-lumo-updater.exe
// (/var/lib/KIV/KIVLumoUpdater/kiv-lumo-updater.exe by default).
std::filesystem::path updater_executable();

}  // namespace quarn::platform
