#pragma once

// Text conversions of C libraries (libarchive's entry names) follow the thread's character set,
// which is the process locale unless a thread sets its own. `Utf8TextScope` makes the calling
// thread use UTF-8 while it lives, whatever the process locale, and restores the thread's
// previous setting at its end. The Linux stand-in uses a per-thread "C.UTF-8" locale
// (uselocale); when that locale is missing the scope changes nothing.

namespace quarn::platform {

class Utf8TextScope {
 public:
  Utf8TextScope();
  ~Utf8TextScope();
  Utf8TextScope(const Utf8TextScope&) = delete;
  Utf8TextScope& operator=(const Utf8TextScope&) = delete;

 private:
  void* locale_ = nullptr;
  void* previous_ = nullptr;
};

}  // namespace quarn::platform
