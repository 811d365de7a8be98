#include "client/socket_actions/task.h"

#include <variant>

#include "client/tasks_cache.h"
#include "logger/logger.h"
#include "model/frames/channel_frame.h"
#include "model/results/shared_command_structs.h"
#include "store/db/task_life.h"

namespace quarn::actions::task {

namespace {
constexpr std::string_view kLogTarget = "quarn::actions::task";

using command::InstallResult;
using command::Outcome;
using command::TaskResult;
}  // namespace

std::string task_ack_frame(std::string_view task_id, std::string_view device_id) {
  // Ids come from the backend: bytes that are not UTF-8 are replaced rather than failing the frame.
  const websockets::TaskAckPayload payload{std::string(task_id)};
  return websockets::channel_frame("task_ack", payload, device_id);
}

void cancel_task(std::string_view cancel_task_id, std::string_view target_id,
                 const rt::BroadcastSender<std::string>& cancel_tx) {
  // The store logs its own failures; a failure here leaves the other steps to run, so the running
  // task is still stopped.
  const std::vector<TaskResult> cancelled{InstallResult::create(
      std::string(target_id), Outcome::errors({"Operation was manually cancelled"}), false)};
  const std::vector<TaskResult> done{
      InstallResult::create(std::string(cancel_task_id), Outcome::success(), false)};
  db::task_life::cancel(target_id, cancelled, cancel_task_id, done);

  tasks_cache::remove(target_id);

  // Gives how many listened: none when the target is neither running nor downloading.
  cancel_tx.send(std::string(target_id));
}

rt::Task<void> accept_task(task_model::Task task, std::string device_id,
                           const websockets::OutgoingSender& sender,
                           const rt::BroadcastSender<std::string>& cancel_tx,
                           const rt::QueueSender<std::vector<task_model::Task>>& downloads) {
  if (const auto* cancel = std::get_if<task_model::CancelTask>(&task.kind.value())) {
    std::string target = cancel->cancel_task_id;
    co_await rt::run_blocking(&cancel_task, task.id, std::move(target), cancel_tx);
  } else {
    auto inserted = co_await rt::run_blocking(&tasks_cache::insert, task);
    if (!inserted) {
      QLOG_ERROR("Unable to insert task track, id: {}, error: {}", task.id,
                 inserted.error().display());
      co_return;
    }
    // Only a new row goes to the downloader: a repeated frame must not start a second download.
    if (*inserted == 1) {
      std::vector<task_model::Task> one;
      one.push_back(task);
      if (!downloads.send(std::move(one))) {
        QLOG_WARN(
            "The background download has ended; the files of task {} are fetched when it runs",
            task.id);
      }
    }
  }

  std::string ack = task_ack_frame(task.id, device_id);
  Status queued = co_await sender.put(std::move(ack));
  if (!queued) QLOG_ERROR("Failed to queue task ack");
}

}  // namespace quarn::actions::task
