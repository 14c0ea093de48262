#include "common/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"

namespace common {
namespace {

void global_init() {
  static std::once_flag once;
  // A throw leaves the flag unset, so a later client tries again.
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw Error("curl_slist_append: out of memory");
  (void)list.release();  // the grown list holds the old nodes; release() only gives up ownership
  list.reset(grown);
}

constexpr std::string_view kHeaderSpace = " \t\r\n";

bool is_space(char c) { return kHeaderSpace.find(c) != std::string_view::npos; }

/// Header white space: blanks and the line ends a folded header may leave.
std::string_view header_trim(std::string_view s) { return common::trim(s, kHeaderSpace); }

/// State of one transfer, shared with curl's callbacks.
struct Transfer {
  HttpResponse response;
  size_t body_limit = SIZE_MAX;
  /// The blank line after a final (non-1xx) status arrived.
  bool headers_done = false;
};

/// "HTTP/1.1 200 OK" or "HTTP/2 200": the code and whatever follows it.
void parse_status_line(std::string_view line, HttpResponse& response) {
  response.status = 0;
  response.reason.clear();
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = line.substr(space + 1);
  const size_t end = std::min(rest.find(' '), rest.size());
  int code = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, code);
  if (ec != std::errc() || ptr != rest.data() + end) return;
  response.status = code;
  if (end < rest.size()) response.reason = std::string(header_trim(rest.substr(end + 1)));
}

/// curl hands over every header line of every response it reads, interim ones (100 Continue)
/// included, each starting with its status line. Only the last response's lines are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.headers_done) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto& headers = t.response.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    parse_status_line(line, t.response);
  } else if (line.empty()) {
    t.headers_done = t.response.status >= 200;
  } else if (is_space(line.front())) {
    // An obsolete folded continuation of the previous header's value.
    if (!headers.empty()) {
      std::string& value = headers.back().second;
      std::string_view more = header_trim(line);
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(common::ascii_lower(header_trim(line.substr(0, colon))),
                         std::string(header_trim(line.substr(colon + 1))));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string& body = t.response.body;
  const size_t room = t.body_limit - body.size();
  if (length > room) {
    body.append(data, room);
    t.response.body_truncated = true;
    return 0;  // anything short of `length` makes curl stop with CURLE_WRITE_ERROR
  }
  body.append(data, length);
  return length;
}

/// Every connection socket is close-on-exec from its creation, so a child started by another
/// thread mid-transfer cannot inherit it: libcurl 7.88 opens them without the flag. Its internal
/// wake-up socket pair (and the threaded resolver's pair) cannot be reached this way; children
/// started through common/process.h close every inherited descriptor anyway.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) throw Error(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
}

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { global_init(); }

HttpResponse HttpClient::send(const HttpRequest& request, size_t body_limit) const {
  Easy easy(curl_easy_init());
  if (!easy) throw Error("curl_easy_init failed");
  CURL* e = easy.get();

  Transfer transfer;
  transfer.body_limit = body_limit;
  char error_text[CURL_ERROR_SIZE] = {};

  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_NOSIGNAL, 1L);  // curl's alarm()-based resolver time-outs are unsafe with threads
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (options_.no_proxy) set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Left at curl's defaults otherwise, which are the system's CA bundle.
  set(e, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  set(e, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(e, CURLOPT_ERRORBUFFER, error_text);
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, &transfer);
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, &transfer);

  List headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || common::equal_ignoring_ascii_case(name, "content-type");
    // "Name;" is curl's way of sending a header with an empty value.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }

  if (request.body) {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Without these curl would wait up to a second for a "100 Continue" before sending a large
    // body, and label every body as a form.
    append(headers, "Expect:");
    if (!has_content_type) append(headers, "Content-Type:");
  } else if (request.method == "HEAD") {
    set(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) set(e, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(e);
  HttpResponse& response = transfer.response;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && response.body_truncated)) {
    if (response.status == 0) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      response.status = static_cast<int>(code);
    }
    return std::move(response);
  }
  std::string message(error_text[0] != '\0' ? common::trim(error_text, kHeaderSpace)
                                            : std::string_view(curl_easy_strerror(rc)));
  if (!transfer.headers_done) throw Error(std::move(message));
  response.body_error = std::move(message);
  return std::move(response);
}

}  // namespace common
