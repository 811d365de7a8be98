#pragma once

// What the agent does with one text frame from the backend: the websocket session's default
// `MessageHandler`.
//
// The frame is read by its kind, its signed body verified, decoded and checked against the
// device id (client/websocket/verify.h), and then acted on: tasks are stored and acknowledged,
// cancellations carried out, update offers turned into upgrade tasks, scans handed to the scan
// starters, settings read or written with signed acknowledgements, a device migration started,
// smart-scan definitions noted, and the channel's error replies passed to the session. A frame
// that cannot be read or verified is logged and dropped: no store write, no answer, no retry.

#include <string>
#include <vector>

#include "core/runtime.h"
#include "jobs/socket_messages.h"
#include "model/settings/settings_messages.h"

namespace quarn::jobs {

// Handles one frame (jobs/session_state.h names it as the sessions' default handler). Gives
// Renewal after a "set_settings" that stored at least one setting (its acknowledgement queued),
// Error "Error in socket: <frame text>" for a "phx_reply" whose status is exactly "error", and
// Continue otherwise. May wait on the store, the tasks cache, room in the outgoing queue, a scan
// permit and, for a migration, the restart; keeps nothing between calls. The frame's texts in
// the log and in the error (a frame that is not read, a refused body's reason, the reply) are
// shown escaped (core::shown_escaped): the backend's frames are text the agent did not write.
core::Task<HandlerOutcome> handle_socket_message(std::string text, MessageContext& ctx);

// The "get_settings" step, after the request was verified: the data {"settings":[{"key",
// "value"}...]} for every requested public key in order (value null when unset), or
// {"error":"Device ID doesn't match"} when the client's device id differs from the request's;
// sent signed as "get_settings_ack". "device_keypair_pem" and "has_registered_device_id" are never
// reported. Gives Continue.
core::Task<HandlerOutcome> get_settings_step(const model::settings::GetSettings& request,
                                             const DorvaleClient& client,
                                             const client::websocket::OutgoingSender& sender);

// The reply data of `get_settings_step` (compact, keys in byte order). Blocks on the store.
std::string get_settings_reply(const model::settings::GetSettings& request,
                               std::string_view device_id);

// Writes each entry with `settings_db::validate_and_set` (no value: the empty text), in order;
// a refusal is logged (ERROR "Error setting <key>: <reason>", the key shown escaped and the
// reason showing the value escaped) and drops that entry only. Gives
// the entries stored, as they arrived. Blocks on the store.
std::vector<model::settings::SettingsKeyValue> apply_socket_settings(
    const std::vector<model::settings::SettingsKeyValue>& entries);

// The "set_settings" step, after the request was verified: `apply_socket_settings`; nothing
// stored: DEBUG "No settings updated" and Continue. Otherwise the client's settings are reloaded
// (a failure is logged and gives Continue without a reply: the values stay stored), the stored
// entries are sent signed as "set_settings_ack", and the step gives Renewal.
core::Task<HandlerOutcome> set_settings_step(const model::settings::SetSettings& request,
                                             DorvaleClient& client,
                                             const client::websocket::OutgoingSender& sender);

}  // namespace quarn::jobs
