/*
 * Sends each frame received on the agent's websocket to a handler chosen by its event. Every body
 * is first verified and decoded against the current device id; a frame that fails is logged and
 * skipped, so a bad frame never ends the session. The handlers pass the body to the task, update,
 * scan and migration actions, or answer settings requests by queuing a reply on the session's
 * sender. The HandlerOutcome returned tells the receiver to go on, to end the session with an
 * error, or to renew it; on a renewal the receiver first waits until every queued frame is
 * written.
 */
#include "threads/socket_handler.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "actions/migrate_device.h"
#include "actions/task.h"
#include "actions/update.h"
#include "db/settings_db.h"
#include "dorvale_client/dorvale_client.h"
#include "logger/logger.h"
#include "scans/scans.h"
#include "settings.h"
#include "threads/keep_alive.h"
#include "websockets/messages.h"
#include "websockets/verify.h"

namespace quarn::threads::sockets {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";

using websockets::SocketEvent;
using websockets::SocketMessage;

// Dumps without indentation, and replaces invalid UTF-8 instead of throwing, so a stored setting
// with bad bytes cannot fail a reply.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds {"key": key, "value": value}; an absent value becomes JSON null, not an empty string.
nlohmann::json key_value(const std::string& key, const std::optional<std::string>& value) {
  nlohmann::json element = nlohmann::json::object();
  element["key"] = key;
  element["value"] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  return element;
}

// Wraps the entries as {"settings":[...]}, keeping their order; the set_settings acknowledgement
// is built from this.
std::string settings_data(const std::vector<websockets::SettingsKeyValue>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) list.push_back(key_value(entry.key, entry.value));
  nlohmann::json data = nlohmann::json::object();
  data["settings"] = std::move(list);
  return compact(data);
}

// The self-restart after a migration request. Stopping a service takes a moment, in which the
// session's sender writes the pending acknowledgement already queued; the restart here may end
// the process at once, so that moment is given first.
rt::Task<Status> restart_before_exit() {
  co_await rt::sleep(std::chrono::seconds(2));
  co_return co_await restart_agent_service();
}

// Whether a refused frame's ERROR line ends with the reason.
enum class Reason { Shown, Omitted };

// The frame's body, verified and decoded for this device; none after logging `failure` at ERROR
// (followed by the reason when `reason` is Shown).
template <class Body>
std::optional<Body> verified_body(const SocketMessage& message, const MessageContext& ctx,
                                  std::string_view failure, Reason reason) {
  // The device id is read from the client at each frame, so a body meant for a device id replaced
  // by a migration is refused.
  auto body = websockets::verify_and_decode<Body>(message, ctx.client->device_id());
  if (body) return std::move(*body);
  if (reason == Reason::Shown) {
    QLOG_ERROR("{}{}", failure, body.error().display());
  } else {
    QLOG_ERROR("{}", failure);
  }
  return std::nullopt;
}

rt::Task<HandlerOutcome> on_task(const SocketMessage& message, MessageContext& ctx) {
  auto task = verified_body<quarn::task_model::Task>(
      message, ctx, "Failure reading task from socket message: ", Reason::Shown);
  // A refused task is dropped without any reply; the handler still returns go_on so the session
  // keeps reading.
  if (!task) co_return HandlerOutcome::go_on();
  // Read again: the acknowledgement names the device as it is now.
  std::string device_id = ctx.client->device_id();
  co_await actions::task::accept_task(std::move(*task), std::move(device_id), ctx.sender,
                                      ctx.cancel_tx, ctx.downloads_tx);
  co_return HandlerOutcome::go_on();
}

HandlerOutcome on_update(const SocketMessage& message, MessageContext& ctx) {
  auto info = verified_body<websockets::UpdateInfo>(
      message, ctx, "Failure to verify or decode update message from socket message",
      Reason::Omitted);
  if (!info) return HandlerOutcome::go_on();
  (void)actions::update::queue_upgrade_task(*info);
  return HandlerOutcome::go_on();
}

rt::Task<HandlerOutcome> on_scan(const SocketMessage& message, MessageContext& ctx) {
  auto scan = verified_body<scans::Scan>(
      message, ctx, "Failure to verify or decode scan from socket message ", Reason::Shown);
  if (!scan) co_return HandlerOutcome::go_on();
  co_await scans::start_scan(std::move(*scan), ctx.client, ctx.sender, ctx.scan_semaphore);
  co_return HandlerOutcome::go_on();
}

HandlerOutcome on_scan_schedule(const SocketMessage& message, MessageContext& ctx) {
  auto schedule = verified_body<scans::ScanSchedule>(
      message, ctx, "Failure to verify or decode scan schedule from socket message ",
      Reason::Shown);
  if (!schedule) return HandlerOutcome::go_on();
  scans::start_scan_schedule(std::move(*schedule), ctx.client, ctx.sender);
  return HandlerOutcome::go_on();
}

HandlerOutcome on_smart_scans(const SocketMessage& message, MessageContext& ctx) {
  auto smart = verified_body<scans::SmartScans>(
      message, ctx, "Failure to verify or decode smart scan from socket message ", Reason::Shown);
  if (!smart) return HandlerOutcome::go_on();
  // Joins the scan ids with ", " for the log: ids "a" and "b" give "a, b", and an empty list gives
  // an empty string.
  std::string ids;
  for (const auto& scan : smart->scans) {
    if (!ids.empty()) ids += ", ";
    ids += scan.id;
  }
  QLOG_DEBUG(
      "Received smart scan message with {} scans ({}), but smart scans aren't implemented "
      "yet",
      smart->scans.size(), ids);
  return HandlerOutcome::go_on();
}

rt::Task<HandlerOutcome> on_get_settings(const SocketMessage& message, MessageContext& ctx) {
  auto request = verified_body<websockets::GetSettings>(
      message, ctx, "Failure to verify or decode get_setting message from socket message",
      Reason::Omitted);
  if (!request) co_return HandlerOutcome::go_on();
  co_return co_await get_settings_step(*request, *ctx.client, ctx.sender);
}

rt::Task<HandlerOutcome> on_set_settings(const SocketMessage& message, MessageContext& ctx) {
  auto request = verified_body<websockets::SetSettings>(
      message, ctx, "Failure to verify or decode set_setting message from socket message",
      Reason::Omitted);
  if (!request) co_return HandlerOutcome::go_on();
  co_return co_await set_settings_step(*request, *ctx.client, ctx.sender);
}

rt::Task<HandlerOutcome> on_migrate_device(const SocketMessage& message, MessageContext& ctx) {
  // The failure text is empty, so the error line shows only the reason.
  auto request = verified_body<websockets::MigrateDevice>(message, ctx, "", Reason::Shown);
  if (!request) co_return HandlerOutcome::go_on();
  // Passing restart_before_exit gives the migration its two-second pause, which lets the
  // acknowledgement be written before the service restarts.
  actions::migrate_device::RestartAgent restart = restart_before_exit;
  co_await actions::migrate_device::start_migration(*request, *ctx.client, ctx.sender,
                                                    std::move(restart));
  co_return HandlerOutcome::go_on();
}

HandlerOutcome on_phx_reply(const websockets::PhxReplyMessage& reply, const std::string& text) {
  // Only a reply whose payload is present and has status "error" ends the session; the whole raw
  // frame becomes the error text, which the receiver logs masked and records as the session's
  // error.
  if (reply.payload && reply.payload->status == "error") {
    return HandlerOutcome::error("Error in socket: " + text);
  }
  return HandlerOutcome::go_on();
}

}  // namespace

std::string get_settings_reply(const websockets::GetSettings& request, std::string_view device_id) {
  nlohmann::json data = nlohmann::json::object();
  // When the device id does not match, the reply is {"error":"Device ID doesn't match"} with no
  // settings list at all.
  if (request.device_id != device_id) {
    data["error"] = "Device ID doesn't match";
    return compact(data);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& key : request.keys) {
    // The device's private key (and its registration marker) never leave the device.
    if (!settings::is_public_setting(key)) continue;
    list.push_back(key_value(key, db::settings_db::get(key)));
  }
  data["settings"] = std::move(list);
  return compact(data);
}

rt::Task<HandlerOutcome> get_settings_step(const websockets::GetSettings& request,
                                           const DorvaleClient& client,
                                           const websockets::OutgoingSender& sender) {
  // The acknowledgement is queued even when it carries the device-mismatch error.
  std::string data = get_settings_reply(request, client.device_id());
  std::string event = "get_settings_ack";
  // The reply logs its own failure; nothing else is tried.
  auto queued =
      co_await websockets::queue_result(client, std::move(data), std::move(event), sender);
  (void)queued;
  co_return HandlerOutcome::go_on();
}

std::vector<websockets::SettingsKeyValue> apply_socket_settings(
    const std::vector<websockets::SettingsKeyValue>& entries) {
  std::vector<websockets::SettingsKeyValue> stored;
  // Entries are written in request order, so if a key appears twice, the later accepted value is
  // the one that stays stored.
  for (const auto& entry : entries) {
    // Each entry stands alone: a refusal undoes nothing written before it.
    Status written = db::settings_db::validate_and_set(entry.key, entry.value.value_or(""));
    if (!written) {
      QLOG_ERROR("Error setting {}: {}", entry.key, written.error().display());
      continue;
    }
    // Only accepted entries are echoed back, so the acknowledgement lists just what was stored.
    stored.push_back(entry);
  }
  return stored;
}

rt::Task<HandlerOutcome> set_settings_step(const websockets::SetSettings& request,
                                           DorvaleClient& client,
                                           const websockets::OutgoingSender& sender) {
  const std::vector<websockets::SettingsKeyValue> stored = apply_socket_settings(request.settings);
  // When nothing was stored, no acknowledgement is sent and the session is not renewed.
  if (stored.empty()) {
    QLOG_DEBUG("No settings updated");
    co_return HandlerOutcome::go_on();
  }
  std::string data = settings_data(stored);
  // A proxy setting may carry credentials: they stay out of the log.
  QLOG_INFO("Reloading new config and reconnecting {}", websockets::mask_credentials(data));
  // The acknowledgement is sent only after the reload succeeds; on failure the values stay
  // written, but the device sends no acknowledgement and keeps its current session.
  if (Status reloaded = client.reload_settings(false); !reloaded) {
    QLOG_ERROR("Failed to reload settings after set_settings: {}", reloaded.error().display());
    co_return HandlerOutcome::go_on();
  }
  std::string event = "set_settings_ack";
  auto queued =
      co_await websockets::queue_result(client, std::move(data), std::move(event), sender);
  (void)queued;
  // With Renewal the receiver flushes the queued acknowledgement and then stops; the session ends
  // without an error, which counts as clean, so the reconnect comes after the short delay.
  co_return HandlerOutcome::renewal();
}

rt::Task<HandlerOutcome> handle_socket_message(std::string text, MessageContext& ctx) {
  auto frame = websockets::SocketMessageEnum::deserialize(text);
  if (!frame) {
    // The raw text is masked before logging, since an unknown frame may still carry proxy
    // credentials.
    QLOG_ERROR("Unknown message in socket: '{}' Err: {}", websockets::mask_credentials(text),
               frame.error().display());
    co_return HandlerOutcome::go_on();
  }
  // A phx_reply is handled through reply(); the other events are read through message() below.
  if (frame->event() == SocketEvent::PhxReply) co_return on_phx_reply(*frame->reply(), text);

  const SocketMessage& message = *frame->message();
  switch (frame->event()) {
    case SocketEvent::Task:
      co_return co_await on_task(message, ctx);
    case SocketEvent::Update:
      co_return on_update(message, ctx);
    case SocketEvent::SocketScan:
      co_return co_await on_scan(message, ctx);
    case SocketEvent::GetSettings:
      co_return co_await on_get_settings(message, ctx);
    case SocketEvent::SetSettings:
      co_return co_await on_set_settings(message, ctx);
    case SocketEvent::SocketScanSchedule:
      co_return on_scan_schedule(message, ctx);
    case SocketEvent::MigrateDevice:
      co_return co_await on_migrate_device(message, ctx);
    case SocketEvent::SmartScans:
      co_return on_smart_scans(message, ctx);
    case SocketEvent::PhxReply:
      break;
  }
  co_return HandlerOutcome::go_on();
}

}  // namespace quarn::threads::sockets
