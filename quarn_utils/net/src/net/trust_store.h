#pragma once

// The TLS client settings: every client context trusts the same roots, read once for the process.

#include <filesystem>
#include <memory>

#include "core/error.h"
#include "net/http_error.h"

namespace boost::asio::ssl {
class context;
}

namespace quarn::net {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A TLS client context: TLS 1.2 or later, server certificates always verified against the
// system's CA store, plus the PEM file named by $SSL_CERT_FILE when that is set (a file that
// cannot be read is logged and skipped). Host names are checked per connection. The roots are
// read once for the process (again only when $SSL_CERT_FILE changes) and shared by every context.
core::Result<TlsContextPtr, HttpError> make_client_tls_context();

// Builds those roots now (blocking; about 20 ms where the system bundle has to be parsed), so
// that the first connection finds them ready.
// Logs nothing: a CA file that cannot be used is reported when the roots are first used, as
// without this call. For a thread of its own early in the start-up.
void prepare_trust_store();

// Whether `folder` holds roots under OpenSSL's hashed names ("9d04f354.0"), which a store reads
// one by one when a chain needs them.
bool is_hashed_ca_folder(const std::filesystem::path& folder);

}  // namespace quarn::net
