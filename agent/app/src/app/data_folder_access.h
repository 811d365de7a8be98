#pragma once

// The data folder's access list, reset at every service start: Administrators only (full access,
// inherited by files and folders; entries from the parent no longer apply), and Users may read
// the attributes of its Downloads folder.

#include <string>

#include "platform/access_control.h"

namespace quarn::app::service {

// Resets the access list of the agent's data folder. Every failure is logged at ERROR and the
// start goes on. Blocks.
void set_data_folder_permissions();

// The same over `api`, for the folder written as `data_folder_text` (its Downloads folder is that
// text followed by "/Downloads"). A step that fails is logged and the next one runs; a failure to
// read a folder's list or to name a group ends the reset there.
void set_data_folder_permissions(platform::access_control::SecurityApi& api,
                                 const std::string& data_folder_text);

}  // namespace quarn::app::service
