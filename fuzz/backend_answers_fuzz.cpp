// libFuzzer target for the unsigned answers the agent reads before it can check a signature (the
// authentication challenge and the websocket token), the other answers of the backend client and
// the release manifest.
//
// Every input goes through every reader; a reader gives a record or an error and never crashes,
// hangs or recurses without bound. A record that reads writes a text that reads back as the same
// record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/rules.h"
#include "model/api/bodies.h"
#include "net/manifest.h"

namespace {

using namespace quarn;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_answer(std::string_view text) {
  auto first = T::deserialize(text);
  if (!first) return;
  const std::string written = json::to_json(*first);
  auto again = T::deserialize(written);
  check(again && *again == *first && json::to_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_answer<model::api::AuthChallenge>(text);
  read_answer<model::api::JwtToken>(text);
  read_answer<model::api::ErrorBody>(text);
  // A task list does not write back to the same text (a package's success codes are written as
  // numbers): read only.
  (void)model::api::GetTasksResponse::deserialize(text);
  read_answer<net::Manifest>(text);
  return 0;
}
