#include "common/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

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

using Clock = std::chrono::steady_clock;

/// State of one transfer, shared with curl's callbacks.
struct Transfer {
  HttpResponse response;
  size_t body_limit = SIZE_MAX;
  /// The blank line after a final (non-1xx) status arrived.
  bool headers_done = false;
  // The streaming form only.
  const BodySink* sink = nullptr;
  size_t max_head_bytes = SIZE_MAX;
  size_t head_bytes = 0;
  bool head_too_long = false;
  bool stopped = false;
  Clock::time_point last_byte = Clock::now();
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
  t.last_byte = Clock::now();
  if (t.headers_done) return length;  // trailers of a chunked body
  t.head_bytes += length;
  if (t.head_bytes > t.max_head_bytes) {
    t.head_too_long = true;
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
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
  if (t.sink != nullptr) {
    t.last_byte = Clock::now();
    if ((*t.sink)(t.response, std::string_view(data, length))) return length;
    t.stopped = true;
    return 0;
  }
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

/// One configured transfer: the easy handle and what it points at, which must outlive it.
struct Prepared {
  Easy easy;
  List headers;
  char error_text[CURL_ERROR_SIZE] = {};
};

void prepare(Prepared& p, const HttpRequest& request, const HttpClientOptions& options, Transfer& transfer) {
  p.easy.reset(curl_easy_init());
  if (!p.easy) throw Error("curl_easy_init failed");
  CURL* e = p.easy.get();
  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_NOSIGNAL, 1L);  // curl's alarm()-based resolver time-outs are unsafe with threads
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (options.no_proxy) set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Left at curl's defaults otherwise, which are the system's CA bundle.
  set(e, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  set(e, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(e, CURLOPT_ERRORBUFFER, p.error_text);
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, &transfer);
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, &transfer);

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || common::equal_ignoring_ascii_case(name, "content-type");
    // "Name;" is curl's way of sending a header with an empty value.
    append(p.headers, value.empty() ? name + ";" : name + ": " + value);
  }

  for (const std::string& name : request.without) append(p.headers, name + ":");  // "Name:" drops it

  if (request.body) {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Without these curl would wait up to a second for a "100 Continue" before sending a large
    // body, and label every body as a form.
    append(p.headers, "Expect:");
    if (!has_content_type) append(p.headers, "Content-Type:");
  } else if (request.method == "HEAD") {
    set(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (p.headers) set(e, CURLOPT_HTTPHEADER, p.headers.get());
}

std::string failure_text(const Prepared& p, CURLcode rc) {
  return std::string(p.error_text[0] != '\0' ? common::trim(p.error_text, kHeaderSpace)
                                             : std::string_view(curl_easy_strerror(rc)));
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

/// How often a streamed exchange looks at its cancel flag and deadlines while it waits for data.
constexpr int kPollMs = 20;

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { global_init(); }

HttpResponse HttpClient::send(const HttpRequest& request, size_t body_limit) const {
  Transfer transfer;
  transfer.body_limit = body_limit;
  Prepared prepared;
  prepare(prepared, request, options_, transfer);
  CURL* e = prepared.easy.get();
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));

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
  std::string message = failure_text(prepared, rc);
  if (!transfer.headers_done) throw Error(std::move(message));
  response.body_error = std::move(message);
  return std::move(response);
}

StreamResult HttpClient::stream(const HttpRequest& request, const StreamControl& control,
                                const BodySink& sink) const {
  Transfer transfer;
  transfer.sink = &sink;
  transfer.max_head_bytes = control.max_head_bytes;
  Prepared prepared;
  StreamResult result;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  try {
    prepare(prepared, request, options_, transfer);
    if (!multi) throw Error("curl_multi_init failed");
    if (const CURLMcode mc = curl_multi_add_handle(multi.get(), prepared.easy.get()); mc != CURLM_OK)
      throw Error(std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
  } catch (const Error& e) {
    result.error = e.what();
    return result;
  }
  CURL* e = prepared.easy.get();

  const auto started = Clock::now();
  transfer.last_byte = started;
  std::optional<CURLcode> done;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      result.error = std::string("curl_multi_perform: ") + curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      for (CURLMsg* m; (m = curl_multi_info_read(multi.get(), &left)) != nullptr;) {
        if (m->msg == CURLMSG_DONE) done = m->data.result;
      }
      if (!done) result.error = "the transfer ended without a result";
      break;
    }
    if (control.cancel != nullptr && control.cancel->load()) {
      result.end = StreamResult::End::cancelled;
      break;
    }
    const auto now = Clock::now();
    if (now - started >= control.total_timeout) {
      result.error = fmt::format("took longer than {} ms", control.total_timeout.count());
      break;
    }
    if (now - transfer.last_byte >= control.no_progress_timeout) {
      result.error = fmt::format("no data for {} ms", control.no_progress_timeout.count());
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  // Closes the connection now, not when a pool would let it go.
  curl_multi_remove_handle(multi.get(), e);

  result.head_complete = transfer.headers_done;
  result.head = std::move(transfer.response);
  result.head.body.clear();
  if (done) {
    if (*done == CURLE_OK) {
      result.end = StreamResult::End::complete;
    } else if (*done == CURLE_WRITE_ERROR && transfer.stopped) {
      result.end = StreamResult::End::stopped;
    } else if (*done == CURLE_WRITE_ERROR && transfer.head_too_long) {
      result.error = fmt::format("response head longer than {} bytes", control.max_head_bytes);
    } else {
      result.error = failure_text(prepared, *done);
      if (*done == CURLE_COULDNT_RESOLVE_HOST || *done == CURLE_URL_MALFORMAT)
        result.failed_at = StreamResult::Stage::address;
      // Without a total time-out of curl's own, its time-out is the connect time-out.
      if (*done == CURLE_COULDNT_CONNECT || *done == CURLE_OPERATION_TIMEDOUT)
        result.failed_at = StreamResult::Stage::connect;
    }
  }
  if (result.end == StreamResult::End::failed && result.error.empty()) result.error = "transfer failed";
  return result;
}

}  // namespace common
