#include "execution/install/step_download_lock.h"

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quarn::execution::install {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<core::AsyncMutex>> locks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: locks may outlive static teardown
  return *r;
}

// The locks are taken from any runtime (and may outlive the one that took them first), so they
// belong to an executor that lives as long as the process and never runs anything: waits
// complete on the waiting coroutine's own executor. Never destroyed, like the registry: a lock
// still held at exit must not outlive the context its channel is registered with.
core::Executor inert_executor() {
  static boost::asio::io_context* const inert = new boost::asio::io_context();
  return inert->get_executor();
}

}  // namespace

std::shared_ptr<core::AsyncMutex> step_download_lock(std::string_view task_id,
                                                     std::string_view step_id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  // Entries whose lock nobody holds any more are dropped as we go, so the map stays as small as
  // the number of steps in use.
  for (auto it = r.locks.begin(); it != r.locks.end();) {
    it = it->second.expired() ? r.locks.erase(it) : std::next(it);
  }
  auto key = std::make_pair(std::string(task_id), std::string(step_id));
  if (auto existing = r.locks[key].lock()) return existing;
  auto lock = core::AsyncMutex::create(inert_executor(), 1);
  r.locks[key] = lock;
  return lock;
}

}  // namespace quarn::execution::install
