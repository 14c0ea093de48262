/*
 * Runs a small HTTPS server for the fake page on a loopback port, plus helpers that scan /proc.
 * The constructor makes a certificate with openssl, binds the acceptor and starts an accept
 * thread. That thread hands each connection to its own thread running serve, which answers one
 * request and closes. The destructor sets stopping and shuts down the open sockets and the
 * acceptor to wake blocked calls. It then joins the accept thread before the serving threads,
 * since only the accept thread adds to that list.
 */
#include "companion/testing/fake_whatsapp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/error.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "companion/testing/fake_whatsapp_page.h"

namespace companion::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string page(bool signed_in) {
  std::string html(kFakeWhatsAppPage);
  const std::string_view marker = "__SIGNED_IN__";
  // Only the first occurrence of the marker is replaced.
  html.replace(html.find(marker), marker.size(), signed_in ? "true" : "false");
  return html;
}

}  // namespace

struct FakeWhatsApp::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> signed_in{true};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<int> open;  // sockets being served, shut down at the end
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mutex);
      // Checked under the lock the destructor takes. A connection accepted during shutdown is
      // either registered before the sockets are shut down, or dropped here.
      if (stopping) return;
      open.insert(fd);
    }
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(asio::ssl::stream_base::server);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request);
      http::response<http::string_body> response;
      response.version(11);
      // Each connection serves one request and is then closed, so every page load or preconnect
      // uses a fresh connection.
      response.keep_alive(false);
      // Every other path gets the page, the /send address with its query included.
      if (request.target() == "/favicon.ico") {
        response.result(http::status::not_found);
      } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        // signed_in is read on each request, so set_signed_in takes effect on the next load.
        response.body() = page(signed_in);
      }
      response.prepare_payload();
      http::write(stream, response);
      beast::error_code ignored;
      stream.shutdown(ignored);
    } catch (const std::exception&) {
      // A preconnect the browser never used, or a connection shut down at the end.
    }
    std::lock_guard lock(mutex);
    open.erase(fd);
  }
};

FakeWhatsApp::FakeWhatsApp(const fs::path& dir) : impl_(std::make_unique<Impl>()) {
  const fs::path cert = dir / "fake-whatsapp.crt";
  const fs::path key = dir / "fake-whatsapp.key";
  const auto made = common::run_process(common::ProcessCommand(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "1", "-subj", "/CN=web.whatsapp.com", "-addext",
                  "subjectAltName=DNS:web.whatsapp.com", "-keyout", key.string(), "-out", cert.string()}));
  if (made.code != 0) throw common::Error("openssl could not make a certificate: " + made.err);
  impl_->tls.use_certificate_chain_file(cert.string());
  impl_->tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port; port() reads it back from the acceptor.
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  // The thread captures the raw Impl pointer. It stays valid because the destructor joins this
  // thread while impl_ still owns the object.
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      // stopping is checked before the error, so the accept that fails once the destructor shuts
      // the acceptor down ends the loop. Other errors just retry.
      if (impl->stopping) return;
      if (ec) continue;
      std::lock_guard lock(impl->mutex);
      // The socket moves into the serving thread. The list is guarded because the destructor swaps
      // it out under the same mutex.
      impl->threads.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

FakeWhatsApp::~FakeWhatsApp() {
  {
    std::lock_guard lock(impl_->mutex);
    // Setting stopping and shutting the registered sockets under one lock means serve can register
    // nothing afterwards. The shutdown makes its blocked reads and writes fail, ending it through
    // the catch.
    impl_->stopping = true;
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  // Joined outside the lock: serve takes the mutex at its end, so joining while holding it would
  // deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t FakeWhatsApp::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeWhatsApp::set_signed_in(bool signed_in) { impl_->signed_in = signed_in; }

void FakeWhatsApp::write_browser(const fs::path& path, bool refuse_pipe) const {
  std::string script = "#!/bin/sh\n";
  // Exits with status 1, before exec, when chromium is asked for --remote-debugging-pipe.
  if (refuse_pipe) script += "for a in \"$@\"; do [ \"$a\" = --remote-debugging-pipe ] && exit 1; done\n";
  // port() is read when the script is written, so the script points at this instance only.
  script += fmt::format(
      "exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage "
      "--host-resolver-rules='MAP web.whatsapp.com 127.0.0.1:{}' --ignore-certificate-errors "
      "--disable-background-networking --disable-component-update --no-zygote \"$@\"\n",
      port());
  common::test::write_text(path, script);
  // owner_all replaces the permissions: the owner gets read, write and execute, everyone else
  // nothing.
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes. The test's own process is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // A process that ends while it is looked at reads as empty.
    common::UniqueFd fd(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    // A cmdline that cannot be read counts as no match. Arguments in cmdline are separated by NUL
    // bytes, so a text with spaces matches only within one argument.
    const std::string cmdline = common::read_all(fd.get(), 1 << 20).value_or("");
    if (cmdline.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool none_left_mentioning(const std::string& text) {
  // If processes still mention the text once the wait gives up, they are killed with SIGKILL, and
  // false reports that cleanup was needed.
  if (common::test::wait_until([&] { return processes_mentioning(text).empty(); })) return true;
  for (pid_t pid : processes_mentioning(text)) ::kill(pid, SIGKILL);
  return false;
}

}  // namespace companion::test
