#pragma once

// The settings subcommands of the command line. Each gives the text to print or an error whose
// display text goes to standard error.

#include <string>

#include "core/error.h"

namespace quarn::settings {

Result<std::string> run_get_setting(const std::string& key);
Result<std::string> run_set_setting(const std::string& key, const std::string& value);
Result<std::string> run_remove_setting(const std::string& key);
Result<std::string> run_get_all_settings();
Result<std::string> run_reset_device();

}  // namespace quarn::settings
