/*
 * Switches the calling thread to a freshly made C.UTF-8 character-type locale and back again. When
 * newlocale fails, locale_ stays null and the destructor does nothing.
 */
#include <locale.h>

#include <clocale>

#include "platform/text_locale.h"

namespace quarn::platform {

Utf8TextScope::Utf8TextScope() {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return;
  locale_ = utf8;
  previous_ = ::uselocale(utf8);
}

Utf8TextScope::~Utf8TextScope() {
  if (locale_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(locale_));
}

}  // namespace quarn::platform
