#include "jobs/socket_handler.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "client/backend/dorvale_client.h"
#include "client/socket_actions/migrate_device.h"
#include "client/socket_actions/task.h"
#include "client/websocket/verify.h"
#include "core/shown_text.h"
#include "execution/scanning/scans.h"
#include "execution/update/update_action.h"
#include "jobs/self_restart.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "model/frames/messages.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"

namespace quarn::jobs {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";

using model::frames::SocketEvent;
using model::frames::SocketMessage;

// {"settings":[{"key":..,"value":..},...]}, each entry as its record writes it.
std::string settings_data(const std::vector<model::settings::SettingsKeyValue>& entries) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("settings");
  w.begin_array();
  for (const auto& entry : entries) entry.json_write(w);
  w.end_array();
  w.end_object();
  return out;
}

// The self-restart after a migration request. Stopping a service takes a moment, in which the
// session's sender writes the pending acknowledgement already queued; the restart here may end
// the process at once, so that moment is given first.
core::Task<core::Status> restart_before_exit() {
  co_await core::sleep(std::chrono::seconds(2));
  co_return co_await restart_agent_service();
}

// How a frame whose body is refused is logged: the ERROR line's text, followed by the reason
// when it is Shown.
enum class Reason { Shown, Omitted };
struct Refusal {
  std::string_view text;
  Reason reason;
};

// What is done with a verified body of one kind.
template <class Body>
using BodyStep = core::Task<HandlerOutcome> (*)(Body body, MessageContext& ctx);

// Verifies and decodes the frame's body for this device and hands it to `Step`. A refused body
// is logged at ERROR as `refusal` says and the frame is done with.
template <class Body, BodyStep<Body> Step>
core::Task<HandlerOutcome> on_verified(const SocketMessage& message, MessageContext& ctx,
                                       Refusal refusal) {
  auto body = client::websocket::verify_and_decode<Body>(message, ctx.client->device_id());
  if (!body) {
    if (refusal.reason == Reason::Shown) {
      // The reason may quote the refused body.
      QLOG_ERROR("{}{}", refusal.text, core::shown_escaped(body.error().display()));
    } else {
      QLOG_ERROR("{}", refusal.text);
    }
    co_return HandlerOutcome::go_on();
  }
  auto stepping = Step(std::move(*body), ctx);
  co_return co_await std::move(stepping);
}

core::Task<HandlerOutcome> take_task(quarn::model::Task task, MessageContext& ctx) {
  // Read again: the acknowledgement names the device as it is now.
  std::string device_id = ctx.client->device_id();
  co_await client::socket_actions::accept_task(std::move(task), std::move(device_id), ctx.sender,
                                               ctx.cancel_tx, ctx.downloads_tx);
  co_return HandlerOutcome::go_on();
}

core::Task<HandlerOutcome> queue_upgrade(model::settings::UpdateInfo info, MessageContext&) {
  // A refused or older offer stores nothing, and a store failure is logged where it happens:
  // the id of a queued task is of no further use here.
  co_await core::run_blocking(&execution::update::queue_upgrade_task, std::move(info));
  co_return HandlerOutcome::go_on();
}

core::Task<HandlerOutcome> run_scan(model::scans::Scan scan, MessageContext& ctx) {
  co_await execution::scanning::start_scan(std::move(scan), ctx.client, ctx.sender,
                                           ctx.scan_semaphore);
  co_return HandlerOutcome::go_on();
}

core::Task<HandlerOutcome> schedule_scans(model::scans::ScanSchedule schedule,
                                          MessageContext& ctx) {
  execution::scanning::start_scan_schedule(std::move(schedule), ctx.client, ctx.sender);
  co_return HandlerOutcome::go_on();
}

core::Task<HandlerOutcome> note_smart_scans(model::scans::SmartScans smart, MessageContext&) {
  std::string ids;
  for (const auto& scan : smart.scans) {
    if (!ids.empty()) ids += ", ";
    ids += scan.id;
  }
  QLOG_DEBUG(
      "Received smart scan message with {} scans ({}), but smart scans aren't implemented "
      "yet",
      smart.scans.size(), ids);
  co_return HandlerOutcome::go_on();
}

core::Task<HandlerOutcome> answer_get_settings(model::settings::GetSettings request,
                                               MessageContext& ctx) {
  co_return co_await get_settings_step(request, *ctx.client, ctx.sender);
}

core::Task<HandlerOutcome> apply_set_settings(model::settings::SetSettings request,
                                              MessageContext& ctx) {
  co_return co_await set_settings_step(request, *ctx.client, ctx.sender);
}

core::Task<HandlerOutcome> migrate(model::settings::MigrateDevice request, MessageContext& ctx) {
  client::socket_actions::RestartAgent restart = restart_before_exit;
  co_await client::socket_actions::start_migration(request, *ctx.client, ctx.sender,
                                                   std::move(restart));
  co_return HandlerOutcome::go_on();
}

// What the agent does with a frame of each signed event.
struct Route {
  SocketEvent event;
  Refusal refusal;
  core::Task<HandlerOutcome> (*handle)(const SocketMessage& message, MessageContext& ctx,
                                       Refusal refusal);
};

constexpr Route kRoutes[] = {
    {SocketEvent::Task,
     {"Failure reading task from socket message: ", Reason::Shown},
     on_verified<quarn::model::Task, take_task>},
    {SocketEvent::Update,
     {"Failure to verify or decode update message from socket message", Reason::Omitted},
     on_verified<model::settings::UpdateInfo, queue_upgrade>},
    {SocketEvent::SocketScan,
     {"Failure to verify or decode scan from socket message ", Reason::Shown},
     on_verified<model::scans::Scan, run_scan>},
    {SocketEvent::GetSettings,
     {"Failure to verify or decode get_setting message from socket message", Reason::Omitted},
     on_verified<model::settings::GetSettings, answer_get_settings>},
    {SocketEvent::SetSettings,
     {"Failure to verify or decode set_setting message from socket message", Reason::Omitted},
     on_verified<model::settings::SetSettings, apply_set_settings>},
    {SocketEvent::SocketScanSchedule,
     {"Failure to verify or decode scan schedule from socket message ", Reason::Shown},
     on_verified<model::scans::ScanSchedule, schedule_scans>},
    {SocketEvent::MigrateDevice,
     {"", Reason::Shown},
     on_verified<model::settings::MigrateDevice, migrate>},
    {SocketEvent::SmartScans,
     {"Failure to verify or decode smart scan from socket message ", Reason::Shown},
     on_verified<model::scans::SmartScans, note_smart_scans>},
};

// Every signed event has exactly one route, and "phx_reply" (answered apart) none: a kind added
// to the frames without its route here does not compile.
constexpr bool every_signed_event_routed() {
  for (std::size_t i = 0; i < model::frames::kSocketEventCount; ++i) {
    const auto event = static_cast<SocketEvent>(i);
    const auto routes = std::count_if(std::begin(kRoutes), std::end(kRoutes),
                                      [event](const Route& route) { return route.event == event; });
    if (routes != (event == SocketEvent::PhxReply ? 0 : 1)) return false;
  }
  return true;
}
static_assert(every_signed_event_routed());

HandlerOutcome on_phx_reply(const model::frames::PhxReplyMessage& reply, const std::string& text) {
  // A reply is not signed: its text is shown escaped.
  if (reply.payload && reply.payload->status == "error") {
    return HandlerOutcome::error("Error in socket: " + core::shown_escaped(text));
  }
  // The accepted join is the moment the agent is connected: the one line at the default level
  // that tells a person watching the log so.
  if (reply.ref == kJoinRef && reply.payload && reply.payload->status == "ok") {
    QLOG_INFO("Connected: joined the channel {}", core::shown_escaped(reply.topic));
  }
  return HandlerOutcome::go_on();
}

}  // namespace

std::string get_settings_reply(const model::settings::GetSettings& request,
                               std::string_view device_id) {
  if (request.device_id != device_id) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.string("Device ID doesn't match");
    w.end_object();
    return out;
  }
  std::vector<model::settings::SettingsKeyValue> reported;
  for (const auto& key : request.keys) {
    // The device's private key (and its registration marker) never leave the device.
    if (!store::commands::is_public_setting(key)) continue;
    reported.push_back({key, store::db::settings_db::get(key)});
  }
  return settings_data(reported);
}

core::Task<HandlerOutcome> get_settings_step(const model::settings::GetSettings& request,
                                             const DorvaleClient& client,
                                             const client::websocket::OutgoingSender& sender) {
  std::string device_id = client.device_id();
  std::string data =
      co_await core::run_blocking(&get_settings_reply, request, std::move(device_id));
  std::string event = "get_settings_ack";
  co_await client::websocket::queue_result(client, std::move(data), std::move(event), sender);
  co_return HandlerOutcome::go_on();
}

std::vector<model::settings::SettingsKeyValue> apply_socket_settings(
    const std::vector<model::settings::SettingsKeyValue>& entries) {
  std::vector<model::settings::SettingsKeyValue> stored;
  for (const auto& entry : entries) {
    // Each entry stands alone: a refusal undoes nothing written before it.
    core::Status written =
        store::db::settings_db::validate_and_set(entry.key, entry.value.value_or(""));
    if (!written) {
      // The refusal shows the key and the value escaped; so does this line.
      QLOG_ERROR("Error setting {}: {}", core::shown_escaped(entry.key), written.error().display());
      continue;
    }
    stored.push_back(entry);
  }
  return stored;
}

core::Task<HandlerOutcome> set_settings_step(const model::settings::SetSettings& request,
                                             DorvaleClient& client,
                                             const client::websocket::OutgoingSender& sender) {
  const std::vector<model::settings::SettingsKeyValue> stored =
      co_await core::run_blocking(&apply_socket_settings, request.settings);
  if (stored.empty()) {
    QLOG_DEBUG("No settings updated");
    co_return HandlerOutcome::go_on();
  }
  std::string data = settings_data(stored);
  // A proxy setting may carry credentials: they stay out of the log.
  QLOG_INFO("Reloading new config and reconnecting {}", client::websocket::mask_credentials(data));
  core::Status reloaded =
      co_await core::run_blocking(&store::db::SettingsView::reload, client.settings(), false);
  if (!reloaded) {
    QLOG_ERROR("Failed to reload settings after set_settings: {}", reloaded.error().display());
    co_return HandlerOutcome::go_on();
  }
  std::string event = "set_settings_ack";
  co_await client::websocket::queue_result(client, std::move(data), std::move(event), sender);
  co_return HandlerOutcome::renewal();
}

core::Task<HandlerOutcome> handle_socket_message(std::string text, MessageContext& ctx) {
  auto frame = model::frames::SocketMessageEnum::deserialize(text);
  if (!frame) {
    QLOG_ERROR("Unknown message in socket: '{}' Err: {}",
               core::shown_escaped(client::websocket::mask_credentials(text)),
               core::shown_escaped(frame.error().display()));
    co_return HandlerOutcome::go_on();
  }
  if (frame->event() == SocketEvent::PhxReply) co_return on_phx_reply(*frame->reply(), text);
  // The signed body is in the frame read from the text: a large task frame is not held twice
  // while it is checked and read.
  std::string().swap(text);

  const SocketMessage& message = *frame->message();
  for (const Route& route : kRoutes) {
    if (route.event != frame->event()) continue;
    auto handling = route.handle(message, ctx, route.refusal);
    co_return co_await std::move(handling);
  }
  co_return HandlerOutcome::go_on();
}

}  // namespace quarn::jobs
