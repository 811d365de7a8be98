#pragma once

// Where the core reports a failure it cannot return to anyone (a job that ended with an
// exception): the logger, a layer above, installs itself here, so the core needs no logger.

#include <string_view>

namespace quarn::core {

// Receives the target ("quarn::runtime") and the message of an ERROR record.
using FailureReport = void (*)(std::string_view target, std::string_view message);

// Installs `report`; any thread.
void set_failure_report(FailureReport report);

// Hands one failure to the installed report; nothing when none is installed.
void report_failure(std::string_view target, std::string_view message);

}  // namespace quarn::core
