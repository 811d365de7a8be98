/*
 * Provides the service dispatcher entry, which always returns a connection failure.
 */
#include "service/windows_service_wrapper.h"

namespace quarn::service {

Status start_service_dispatcher() {
  return fail("The service process could not connect to the service controller.");
}

}  // namespace quarn::service
