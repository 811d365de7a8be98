/*
 * Builds each outgoing channel frame as one compact JSON object. The default object keeps its keys
 * sorted, so they come out as event, payload, ref, topic whatever the insertion order.
 */
#include "websockets/channel_frame.h"

namespace quarn::websockets {

std::string channel_frame(std::string_view event, nlohmann::json payload, nlohmann::json ref,
                          std::string_view device_id) {
  nlohmann::json frame = nlohmann::json::object();
  frame["event"] = std::string(event);
  frame["payload"] = std::move(payload);
  frame["ref"] = std::move(ref);
  frame["topic"] = "device:" + std::string(device_id);
  // Output is compact (indent -1) and keeps non-ASCII bytes raw; invalid UTF-8 is replaced instead
  // of throwing.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quarn::websockets
