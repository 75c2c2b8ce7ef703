// A minimal HTTP(S) GET client for the self-upgrade: release information and
// release archives.
//
// Every request sends exactly one header of its own, User-Agent; follows up to
// 10 redirects over http and https only; verifies server certificates and
// host names; and is bounded by one total time-out covering connect, headers
// and the whole body. Connections are not kept between requests, so there is
// nothing idle to close afterwards.
//
// Thread-safety: an HttpClient is immutable after construction; Get may be
// called from several threads at once.
#ifndef TARSK_UTILS_HTTP_CLIENT_H_
#define TARSK_UTILS_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::utils {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::seconds timeout{1800};
  // Certificates to trust instead of the system's (tests).
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  // As announced by the server; -1 when it announced none.
  int64_t content_length = -1;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  using ResponseHandler = std::function<base::Error(const HttpResponse&)>;
  using DataHandler = std::function<base::Error(std::string_view piece)>;

  // GETs `url`, streaming the body. `on_response` runs once, after the final
  // response's headers and before any body byte (also for an empty body);
  // `on_data` runs for each piece of the body in order. A handler that returns
  // an error ends the transfer, and Get returns that very error. Otherwise Get
  // fails with the transport's text, as the library words it (connection, TLS,
  // time-out, a body shorter than announced, a malformed address);
  // `on_response` tells the caller whether that happened before or after the
  // response arrived.
  base::Error Get(const std::string& url, const ResponseHandler& on_response,
                  const DataHandler& on_data) const;

 private:
  HttpClientOptions options_;
};

// Checks that `url` is an absolute address this client could request; the
// error carries the parser's text.
base::Error ValidateUrl(const std::string& url);

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_HTTP_CLIENT_H_
