/*
 * Writes a fatal error, with its thread id and source place, to standard error, passes it with a
 * stack trace to the crash reporter and throws Panic. run_main_flow catches whatever escapes the
 * main body and ends the process with kFatalExitCode without running destructors.
 */
#include "core/panic.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/crash_reporter.h"

namespace quarn::core {

namespace {

// Both public entry points end here. The advice goes only to standard error, never into the crash
// report or the thrown Panic.
[[noreturn]] void raise_panic(std::string message, std::string_view advice,
                              const std::source_location& where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column());
  std::ostringstream id;
  id << std::this_thread::get_id();
  // One write, so lines of concurrent panics do not mix.
  std::string text = "thread '" + id.str() + "' panicked at " + location + ":\n" + message + "\n";
  if (!advice.empty()) text.append(advice).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // The trace is taken on the panicking thread before the throw unwinds its stack, so it shows
  // where the panic was raised.
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  crash::report_fatal(message, location, trace.str());
  throw Panic(std::move(message), std::move(location));
}

}  // namespace

void panic(std::string message, std::source_location where) {
  raise_panic(std::move(message), {}, where);
}

void panic_with_advice(std::string message, std::string_view advice, std::source_location where) {
  raise_panic(std::move(message), advice, where);
}

void exit_process(int code) {
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, so the flush just before it is what keeps
  // buffered output.
  std::_Exit(code);
}

int run_main_flow(const std::function<int()>& body) {
  try {
    return body();
  } catch (const Panic&) {
    // Already written and reported where it was raised.
    exit_process(kFatalExitCode);
  } catch (const std::exception& e) {
    std::string text = std::string("fatal error: ") + e.what() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    crash::report_fatal(e.what(), "main", "");
    exit_process(kFatalExitCode);
  } catch (...) {
    std::fputs("fatal error: unknown exception\n", stderr);
    crash::report_fatal("unknown exception", "main", "");
    exit_process(kFatalExitCode);
  }
}

}  // namespace quarn::core
