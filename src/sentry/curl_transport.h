// The HTTP transport over libcurl: one synchronous exchange per event, bounded in time.
#pragma once

#include <chrono>
#include <memory>

#include "sentry/transport.h"

namespace sentry {

// The libcurl transport. It chooses the proxy itself (sentry/proxy.h), verifies the
// collector's certificate (honouring SSL_CERT_FILE and SSL_CERT_DIR) and ends the exchange
// once the answer's headers have arrived. timeout bounds the whole exchange, from the call
// on: the body's size pass and its encoding as it is sent count against it. Send returns at
// most a moment after it, also when libcurl itself would not (see ExchangeStillRunning). Its
// modules name libcurl: the loaded library's version once a send has loaded it, else that of
// the headers the program was built with.
std::shared_ptr<Transport> NewHttpTransport(std::chrono::milliseconds timeout);

// True once Send has returned at its deadline with the exchange still running on a thread
// of its own. The process should then end without running its exit handlers (_exit), which
// would tear down libcurl's and OpenSSL's state under that thread.
bool ExchangeStillRunning();

}  // namespace sentry
