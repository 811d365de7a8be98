/*
 * Turns a recorded request's "form" array of [name, value] pairs into a map, and checks, without
 * stopping the test, that the names came in the agent's order.
 */
#include "support/core/registration_form.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::testing {

std::map<std::string, std::string> registration_form(const nlohmann::json& request) {
  std::vector<std::string> keys;
  std::map<std::string, std::string> form;
  for (const auto& pair : request["form"]) {
    // keys keeps the order and any repeats, which the map loses; for a repeated name the map keeps
    // its last value.
    keys.push_back(pair[0]);
    form[pair[0]] = pair[1];
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"token", "deviceId", "machineId", "manufacturer", "model",
                                      "name", "os", "osVersion", "osProductType", "serialNumber",
                                      "timezone", "devicePubkey", "biosAssetTag"}))
      << request.dump();
  return form;
}

}  // namespace quarn::testing
