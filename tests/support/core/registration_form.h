#pragma once

// The registration form as the test backend recorded it, checked in one place.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace quarn::testing {

// The fields of one recorded "register" request by name. Expects (gtest EXPECT) the agent's
// fields in its order: token, deviceId, machineId, manufacturer, model, name, os, osVersion,
// osProductType, serialNumber, timezone, devicePubkey, biosAssetTag.
std::map<std::string, std::string> registration_form(const nlohmann::json& request);

}  // namespace quarn::testing
