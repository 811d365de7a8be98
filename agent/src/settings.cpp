#include "settings.h"

namespace quarn::settings {

// The settings store arrives with the store issue; until then every command says so.
namespace {
Result<std::string> not_available() { return fail("settings commands are not available yet"); }
}  // namespace

Result<std::string> run_get_setting(const std::string&) { return not_available(); }
Result<std::string> run_set_setting(const std::string&, const std::string&) {
  return not_available();
}
Result<std::string> run_remove_setting(const std::string&) { return not_available(); }
Result<std::string> run_get_all_settings() { return not_available(); }
Result<std::string> run_reset_device() { return not_available(); }

}  // namespace quarn::settings
