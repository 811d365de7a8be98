#pragma once

// The one shape of every frame the agent sends on its channel:
// {"event":E,"payload":P,"ref":R,"topic":"device:<id>"}, compact, keys in that order.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarn::websockets {

// Bytes that are not UTF-8 (in an id from the backend, say) are replaced rather than failing the
// frame.
std::string channel_frame(std::string_view event, nlohmann::json payload, nlohmann::json ref,
                          std::string_view device_id);

}  // namespace quarn::websockets
