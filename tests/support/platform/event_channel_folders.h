#pragma once

// The event-log source's channel folders in a temporary root, as the tests of the source and of
// its consumers lay them out: "Security", "Microsoft-Windows-Sysmon/Operational", and two links
// on the way ("Linked" to Security, "Via" to the Sysmon folder). Events are dropped as a writer
// should drop them: written under a dot name, then renamed in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

// A minimal event of the given id, as the event log renders it.
inline std::string event_xml(int id) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>" +
         std::to_string(id) + "</EventID></System></Event>";
}

inline std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Threads of this process now.
inline std::size_t thread_count() { return entries_in("/proc/self/task"); }

class EventChannelFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_.path() / "Security");
    fs::create_directories(root_.path() / "Microsoft-Windows-Sysmon" / "Operational");
    fs::create_directory_symlink(root_.path() / "Security", root_.path() / "Linked");
    fs::create_directory_symlink("Microsoft-Windows-Sysmon", root_.path() / "Via");
  }
  std::filesystem::path channel(const std::string& name) const { return root_.path() / name; }
  void drop(const std::string& ch, const std::string& name, const std::string& text) {
    write_file(channel(ch) / ("." + name), text);
    std::filesystem::rename(channel(ch) / ("." + name), channel(ch) / name);
  }

  TempDir root_;
};

}  // namespace quarn::testing
