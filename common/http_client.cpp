#include "common/http_client.h"

#include "common/error.h"

namespace common {

const std::string* HttpResponse::header(std::string_view) const { return nullptr; }
HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}
HttpResponse HttpClient::send(const HttpRequest&, size_t) const { throw Error("HTTP client is not built yet"); }

}  // namespace common
