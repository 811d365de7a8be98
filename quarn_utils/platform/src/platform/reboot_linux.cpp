#include <fmt/format.h>

#include "platform/process.h"
#include "platform/reboot.h"

namespace quarn::platform {

core::Task<core::Status> request_reboot() {
  ProcessSpec spec;
  spec.program = "systemctl";
  spec.args = {"reboot"};
  // The request must not die with a run that is dropped while the system goes down.
  spec.kill_on_drop = false;
  ProcessResult out = co_await run_process(std::move(spec));
  if (!out) co_return core::fail(out.error().context("Unable to request a restart"));
  if (out->exit_code != 0) {
    co_return core::fail(fmt::format("The restart request was refused (exit code {}): {}",
                                     out->exit_code, out->stderr_bytes));
  }
  co_return core::Status{};
}

}  // namespace quarn::platform
