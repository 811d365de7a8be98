/*
 * Creates a unique temporary directory with mkdtemp and removes it with everything inside in the
 * destructor. ScopedEnv and UnsetEnv record whether a variable existed and its old value, then
 * restore or unset it on destruction. read_file and write_file move whole files as raw bytes.
 */
#include "support/core/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarn::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place inside the string's buffer, so `tmpl` ends up holding the
  // created path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

UnsetEnv::UnsetEnv(std::string name) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::unsetenv(name_.c_str());
}

UnsetEnv::~UnsetEnv() {
  // A variable that was absent before stays removed.
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // trunc replaces any earlier contents; a failed write is not reported.
  out << content;
}

}  // namespace quarn::testing
