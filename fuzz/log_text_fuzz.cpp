// libFuzzer target for the reader of a step's log file (`LogTextTail`, model/text/log_text.h),
// whose bytes the step's program (a console user's, for a LoggedOnUser step) wrote.
//
// The first input byte chooses the limit (0 to 63 bytes), the second the size of the pieces the
// rest is fed in (1 to 64 bytes). Every input gives a text, never a crash or a hang: the text of
// the whole file read at once when nothing was cut, an end of it otherwise, and never more than
// the limit's worth (three bytes of U+FFFD for each byte kept). A file no longer than the limit
// is never cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crypto/utf8.h"
#include "core/unicode_space.h"
#include "model/text/log_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string whole_text(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return quarn::core::crypto::utf16_to_utf8(bytes, true);
  if (bytes.starts_with("\xFF\xFE")) return quarn::core::crypto::utf16_to_utf8(bytes, false);
  return std::string(quarn::core::trim_unicode_space(quarn::core::crypto::utf8_lossy(bytes)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] % 64;
  const std::size_t piece = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  quarn::model::text::LogTextTail tail(limit);
  for (std::size_t at = 0; at < bytes.size(); at += piece) tail.append(bytes.substr(at, piece));
  const std::string text = tail.finish();
  const std::string whole = whole_text(bytes);
  if (bytes.size() <= limit) check(!tail.cut());
  if (tail.cut()) {
    check(whole.ends_with(text));
    check(text.size() <= 3 * limit);
  } else {
    check(text == whole);
  }
  return 0;
}
