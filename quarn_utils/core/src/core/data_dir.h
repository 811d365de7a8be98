#pragma once

// The data folder and every path inside it. On Linux the folder is $KIV_DATA_DIR, or
// /var/lib/KIV/KIVLumoAgent when unset; every data path is built here and nowhere else.

#include <filesystem>

#include "core/error.h"

namespace quarn::core::data_dir {

// The data folder (not created here: platform/private_files.h makes it the agent's own).
std::filesystem::path root();

std::filesystem::path database_file();  // KIVLumoAgent.db
std::filesystem::path token_file();     // token
std::filesystem::path updates_dir();    // Updates
std::filesystem::path downloads_dir();  // Downloads
std::filesystem::path log_dir();        // the data folder itself
inline constexpr const char* kLogName = "KIVLumoAgent";

}  // namespace quarn::core::data_dir
