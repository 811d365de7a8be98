#pragma once

// The event log as a source of events: subscriptions to a channel with a query, each handed
// every event written to the channel after it was made and matched by its query, one at a time,
// on the source's own thread.
//
// Linux stand-in for EvtSubscribe/EvtRender: the event log is a folder (`default_folder()`),
// each channel a folder below it named by the channel path ("Security",
// "Microsoft-Windows-Sysmon/Operational"), and each event a file holding the event rendered as
// XML, dropped into its channel's folder after the subscription. Files are watched with inotify
// (a file counts once it is closed after writing or moved in; names starting with "." are
// ignored, so writing "x.tmp"-style under a dot name and renaming is the safe way to drop one).
// The query is XPath, evaluated with pugixml on the file's XML. A file that is not well-formed
// XML is handed to every subscription of its channel (the reader of the XML reports it). Once
// every subscription of the channel has had it, the file is deleted, so no event is delivered
// twice; files already in a folder when it is first subscribed are left alone, and a file that
// cannot be deleted is not read again.
//
// The folders on a channel's path may belong to other accounts, which can rename them and put
// links in their place: the channel folder is found from the event log's folder one part at a
// time without following a link, held open, and every file is opened and deleted through that
// handle, never by its path. A channel folder that is moved or removed, or that its path no
// longer leads to, is dropped; its path is looked up again every few seconds, and events
// written into a folder found there from then on are read. A file larger than
// `kMaxEventBytes` (no rendered event is), a link, a file with another name elsewhere (a hard
// link) or anything else that is not a plain file is never read: the first is deleted, the
// others are left where they are. The source remembers such a file by its name only while the
// name is in the folder, so names made and removed without end cost it nothing lasting; and of
// the files it reports (the hard links, the files too large), it reports a few a channel in a
// minute one by one and counts the rest in one line when the minute ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::platform::event_log_source {

// Error codes of the event log, as the system numbers them.
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidQuery = 15001;
inline constexpr std::uint32_t kChannelNotFound = 15007;

// The largest event the event log renders; a larger file is no event.
inline constexpr std::size_t kMaxEventBytes = 64 * 1024;

// The files of one channel reported one by one in a minute (see `Report`).
inline constexpr unsigned kToldPerMinute = 10;

// The system's message for an error code followed by the number: "The specified channel could
// not be found. (15007)".
std::string error_text(std::uint32_t code);

// A refused subscription: the system's error code and its message (`error_text`).
struct SubscribeError {
  std::uint32_t code = 0;
  std::string message;
};

// What the source tells a subscription's callback.
enum class NotifyAction : std::uint32_t { Error = 0, Deliver = 1 };

struct Notification {
  NotifyAction action = NotifyAction::Deliver;
  // Error: the system's error code.
  std::uint32_t error_code = 0;
  // Deliver: renders the event as XML text (UTF-8 or with a byte-order mark), or gives the
  // system's message for why it cannot be.
  std::function<core::Result<std::string>()> render;
};

// Called on the source's thread for every event of the subscription; returns 0 when the event
// was taken, else non-zero (the source does not use the value). A callback may block to hold the
// source back (no further event is read meanwhile), but it must return once its owner is going
// away: `Session`'s destructor waits for a callback that runs.
using Callback = std::function<std::uint32_t(const Notification&)>;

// Told, on the source's thread, what the source met that no subscription is handed: an event
// file deleted unread for its size, a file left unread, a channel folder dropped or found again.
// One sentence each, naming the channel and file; beyond `kToldPerMinute` files of one channel in
// a minute, one sentence counting the rest. It must not call back into the `Session`.
using Report = std::function<void(std::string_view message)>;

// The subscriptions of one job. Dropping it ends them all and stops the source's thread
// (waiting for a callback that runs); nothing is delivered after that.
class Session {
 public:
  // The event log at `folder` (normally `default_folder()`; the caller's own path: links on it
  // are followed). `report` may be empty.
  explicit Session(std::filesystem::path folder, Report report = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Subscribes to future events of the channel that the query matches. Errors: kChannelNotFound
  // (no such channel folder, a link on the channel path below the event log's folder, or a
  // channel path that is empty, absolute or climbs with ".."), kInvalidQuery (the query does not
  // compile), kAccessDenied, or the system's code when the watch cannot be made. Does not block
  // beyond the file-system calls.
  core::Result<void, SubscribeError> subscribe(std::string_view channel_path,
                                               std::string_view query, Callback callback);

  // Stops delivering without waiting: no callback starts after this, and an event whose
  // delivery was cut short keeps its file. Call it before releasing a callback that waits, so
  // that what it refuses is not deleted. The destructor does it too.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// $KIV_EVENT_LOG_DIR, else "EventLog" in the data folder.
std::filesystem::path default_folder();

}  // namespace quarn::platform::event_log_source
