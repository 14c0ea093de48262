// The relay loop: one authenticated WebSocket to the server's device relay at a time, a writer
// behind a bounded queue, a keep-alive ping, the frame loop, and reconnecting.
//
// Threading: every socket, timer and queue lives on one io_context thread (this one). Request
// handlers block, so each runs on a worker pool (quick ones and the revocation check on a small
// pool of their own) and hands its reply back to the io thread.

#include "companion/relay/relay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/url.h"
#include "companion/core/blocking.h"
#include "companion/core/platform.h"
#include "companion/messaging/push_watcher.h"
#include "companion/relay/relay_frames.h"
#include "companion/relay/relay_router.h"
#include "companion/terminals/terminal_stream.h"

namespace companion::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using boost::system::error_code;
using common::Error;
using nlohmann::json;

namespace {

// Errors come back in an error_code, never as exceptions.
//
// g++ 12 destroys some temporaries of a co_await full-expression twice (an aggregate built in
// place as an argument is enough to corrupt the heap). So every value handed to an awaited
// call is a named local first, and no structured binding takes a co_await result.
auto no_throw(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
constexpr size_t kOutboundCapacity = 128;
constexpr size_t kMaxViews = 16;
constexpr size_t kWriteBufferBytes = 262'144;
// Requests of one kind that one connection may have in flight (running or waiting for a worker).
// A frame is at most 2.1 MB, so the waiting ones hold at most some 130 MB between both kinds.
constexpr size_t kMaxInFlight = 32;

/// The workers that blocking work runs on. Quick requests and the revocation check have workers
/// of their own, so that they never wait behind long handlers (station runs, previews, video).
struct Workers {
  asio::thread_pool long_work{16};
  asio::thread_pool quick{4};
};

struct Outbound {
  bool ping = false;
  std::string text;
};
using OutChannel = asio::experimental::channel<void(error_code, Outbound)>;

/// One connection's shared pieces; request tasks keep the queue alive after the connection ends
/// so that their late replies fail quietly instead of touching freed memory.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : out(ex, kOutboundCapacity), ticker(ex) {}
  OutChannel out;
  asio::steady_timer ticker;
  bool writer_ended = false;
  size_t in_flight[2] = {0, 0};  // by RequestKind; touched on the io thread only
  // Reply buffers the writer has sent, kept for the next replies: a file range's reply is about
  // 700 KB, and a fresh buffer of that size costs more in page faults than filling it.
  std::vector<std::string> spare;

  std::string take_buffer() {
    if (spare.empty()) return {};
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  void give_back(std::string buffer) {
    if (buffer.capacity() >= kReusedBufferBytes && spare.size() < kSpareBuffers)
      spare.push_back(std::move(buffer));
  }
  static constexpr size_t kReusedBufferBytes = 65'536;
  static constexpr size_t kSpareBuffers = 4;
};

awaitable<void> request_task(std::shared_ptr<const RequestContext> context, json frame,
                             common::RepeatedMembers repeated, std::string id,
                             std::shared_ptr<Connection> conn, asio::thread_pool& pool, size_t kind) {
  // Runs on the io thread once the handler is done, as the writer does: the spare buffers are
  // touched by this thread only.
  std::string reply;
  try {
    json value = co_await run_blocking(pool, [&] { return command(*context, frame, repeated); });
    reply = conn->take_buffer();
    write_response_frame(reply, id, value);
  } catch (const Error& e) {
    reply = error_response_frame(id, e.message());
  } catch (const std::exception& e) {
    reply = error_response_frame(id, e.what());
  }
  --conn->in_flight[kind];
  frame = json();  // the request's memory goes before the reply waits for the queue
  // A closed queue means the connection is gone: the reply is lost, as it must be.
  error_code ec;
  Outbound message{false, std::move(reply)};
  co_await conn->out.async_send(error_code{}, std::move(message), no_throw(ec));
}

template <class Ws>
awaitable<void> writer(Ws& ws, std::shared_ptr<Connection> conn) {
  for (;;) {
    error_code ec;
    Outbound message = co_await conn->out.async_receive(no_throw(ec));
    if (ec) break;
    error_code write_ec;
    if (message.ping) {
      websocket::ping_data empty;
      co_await ws.async_ping(empty, no_throw(write_ec));
    } else {
      ws.text(true);
      co_await ws.async_write(asio::buffer(message.text), no_throw(write_ec));
      conn->give_back(std::move(message.text));
    }
    if (write_ec) break;
  }
  conn->writer_ended = true;
  // Wake the frame loop: its pending read fails and the connection ends.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

awaitable<void> pinger(std::shared_ptr<Connection> conn, std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The connection's end closes the queue and cancels the ticker. A cancel that lands while
    // this coroutine is between its send and its next wait finds no wait to cancel, so the closed
    // queue is checked here too: otherwise the end would wait a whole interval for this task.
    if (!conn->out.is_open()) co_return;
    conn->ticker.expires_at(next);
    error_code ec;
    co_await conn->ticker.async_wait(no_throw(ec));
    if (ec) co_return;
    Outbound ping{true, {}};
    co_await conn->out.async_send(error_code{}, std::move(ping), no_throw(ec));
    if (ec) co_return;
    // Missed ticks are not skipped: they fire back to back.
    next += interval;
  }
}

constexpr size_t kMaxQueuedInputs = 1024;

/// One attached terminal view: its stream, the inputs waiting for it, and whether it is over.
struct View {
  std::unique_ptr<terminals::TerminalStream> stream;
  std::deque<json> inputs;
  bool aborted = false;   // detached, replaced, or the connection ended
  bool finished = false;  // the pump has stopped on its own
};

awaitable<bool> send(Connection& conn, std::string text) {
  error_code ec;
  Outbound message{false, std::move(text)};
  co_await conn.out.async_send(error_code{}, std::move(message), no_throw(ec));
  co_return !ec;
}

/// Carries one view's bodies to the web app and applies its inputs, one at a time. Output and
/// input are taken only once chosen, so a race between them never drops either.
awaitable<void> stream_pump(std::shared_ptr<View> view, std::string id, std::shared_ptr<Connection> conn) {
  terminals::TerminalStream& stream = *view->stream;
  std::minstd_rand coin(std::random_device{}());
  while (!view->aborted) {
    const bool output_first = coin() % 2 == 0;
    std::optional<json> body = output_first ? stream.take_ready() : std::nullopt;
    if (!body && !view->inputs.empty()) {
      json input = std::move(view->inputs.front());
      view->inputs.pop_front();
      std::optional<std::string> failure;
      try {
        co_await stream.input(input);
      } catch (const Error& e) {
        failure = e.message();
      }
      if (failure && !view->aborted && !co_await send(*conn, stream_frame(id, error_body(*failure)))) break;
      continue;
    }
    if (!body) body = stream.take_ready();
    if (body) {
      if (!co_await send(*conn, stream_frame(id, *body))) break;
      continue;
    }
    if (stream.ended()) break;
    if (stream.status_due()) {
      auto status = co_await stream.check_status();
      if (status && !view->aborted && !co_await send(*conn, stream_frame(id, *status))) break;
      continue;
    }
    co_await stream.wait_ready();
  }
  view->finished = true;
  // Letting go of the stream ends this view's client; the station keeps running.
  view->stream.reset();
}

/// Why a connection ended. A policy close may mean this device was revoked; the server is asked.
enum class EndReason { kTransport, kPolicyClose };

struct ConnectionEnd {
  EndReason reason = EndReason::kTransport;
  Error error{"Relay closed"};
};

ConnectionEnd transport_end(Error error) { return ConnectionEnd{EndReason::kTransport, std::move(error)}; }

/// What the frame handlers of one connection share. Lives in the frame loop's frame.
struct Session {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<const RequestContext> context;
  Workers& workers;
  asio::io_context& io;
  std::map<std::string, std::shared_ptr<View>>& views;

  /// Ends the view `id` (if any) and forgets it.
  void drop(const std::string& id) {
    auto it = views.find(id);
    if (it == views.end()) return;
    it->second->aborted = true;
    if (it->second->stream) it->second->stream->wake();
    views.erase(it);
  }
};

template <class Ws>
ConnectionEnd read_failure(Ws& ws, const Connection& conn, const error_code& ec) {
  if (conn.writer_ended) return transport_end(Error("Relay writer disconnected"));
  if (ec == websocket::error::closed) {
    if (ws.reason().code == websocket::close_code::policy_error)
      return ConnectionEnd{EndReason::kPolicyClose, Error("Relay closed by policy")};
    return transport_end(Error("Relay closed"));
  }
  if (ec == websocket::error::message_too_big) return transport_end(Error("Relay frame exceeds limit"));
  if (ec == asio::error::eof || ec == beast::error::timeout || ec == ssl::error::stream_truncated)
    return transport_end(Error("Relay disconnected"));
  return transport_end(Error(ec.message()));
}

/// Sends one reply that needs no handler.
awaitable<void> reply_task(std::shared_ptr<Connection> conn, std::string text) {
  co_await send(*conn, std::move(text));
}

/// A request runs as a task of its own, so a slow handler delays only its reply. A request past
/// the bound of its kind is refused at once rather than held in memory.
void on_rpc(Session& session, RpcFrame& rpc) {
  auto ex = session.io.get_executor();
  const RequestKind kind = request_kind(rpc.frame);
  const size_t slot = kind == RequestKind::kQuick ? 0 : 1;
  if (session.conn->in_flight[slot] >= kMaxInFlight) {
    std::string refusal = error_response_frame(rpc.id, "Too many requests in progress. Try again shortly.");
    asio::co_spawn(ex, reply_task(session.conn, std::move(refusal)), asio::detached);
    return;
  }
  ++session.conn->in_flight[slot];
  asio::thread_pool& pool = kind == RequestKind::kQuick ? session.workers.quick : session.workers.long_work;
  asio::co_spawn(ex,
                 request_task(session.context, std::move(rpc.frame), std::move(rpc.repeated),
                              std::move(rpc.id), session.conn, pool, slot),
                 asio::detached);
}

/// Opens a view of a station. Binding is the one long step the frame loop waits for itself. A
/// failed bind is answered on the view and the connection goes on; returns an error only when
/// the connection must end.
awaitable<std::optional<Error>> on_attach(Session& session, AttachFrame attach) {
  if (session.views.size() >= kMaxViews || session.views.count(attach.id) != 0)
    co_return Error("Too many streams");
  std::unique_ptr<terminals::TerminalStream> stream;
  std::string refusal;
  try {
    stream = co_await terminals::bind(session.context->stations, attach.station, session.io,
                                      session.workers.long_work);
  } catch (const terminals::StationNotRunning&) {
    refusal = "Start this terminal before connecting.";
  } catch (const Error& e) {
    refusal = e.message();
  } catch (const std::exception& e) {
    refusal = std::string("Could not open this terminal: ") + e.what();
  }
  if (!stream) {
    std::string frame = stream_frame(attach.id, error_body(refusal));
    if (!co_await send(*session.conn, std::move(frame))) co_return Error("channel closed");
    co_return std::nullopt;
  }
  auto view = std::make_shared<View>();
  view->stream = std::move(stream);
  session.views[attach.id] = view;
  asio::co_spawn(session.io, stream_pump(view, attach.id, session.conn), asio::detached);
  co_return std::nullopt;
}

/// Queues an input for its view. A view that has finished or has too many inputs waiting is
/// dropped and told to reconnect. Returns an error only when the connection must end.
awaitable<std::optional<Error>> on_input(Session& session, InputFrame input) {
  auto it = session.views.find(input.id);
  if (it == session.views.end()) co_return std::nullopt;
  std::shared_ptr<View> view = it->second;
  if (view->finished || view->inputs.size() >= kMaxQueuedInputs) {
    session.drop(input.id);
    std::string restarted =
        stream_frame(input.id, error_body("Terminal view restarted. Reconnecting\xE2\x80\xA6"));
    if (!co_await send(*session.conn, std::move(restarted))) co_return Error("channel closed");
    co_return std::nullopt;
  }
  view->inputs.push_back(std::move(input.body));
  view->stream->wake();
  co_return std::nullopt;
}

/// Reads frames until one ends the connection; returns why it ended.
template <class Ws>
awaitable<ConnectionEnd> frame_loop(Ws& ws, Session& session) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    error_code ec;
    co_await ws.async_read(buffer, no_throw(ec));
    if (ec) co_return read_failure(ws, *session.conn, ec);
    if (!ws.got_text()) continue;
    InboundFrame frame;
    try {
      // The flat buffer is one block: parse it where it lies.
      frame = parse_inbound(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    } catch (const Error& e) {
      co_return transport_end(e);
    }
    std::optional<Error> ended;
    if (auto* rpc = std::get_if<RpcFrame>(&frame)) {
      on_rpc(session, *rpc);
    } else if (auto* attach = std::get_if<AttachFrame>(&frame)) {
      AttachFrame taken = std::move(*attach);
      ended = co_await on_attach(session, std::move(taken));
    } else if (auto* input = std::get_if<InputFrame>(&frame)) {
      InputFrame taken = std::move(*input);
      ended = co_await on_input(session, std::move(taken));
    } else if (auto* detach = std::get_if<DetachFrame>(&frame)) {
      session.drop(detach->id);
    } else if (auto* refused = std::get_if<RefusedFrame>(&frame)) {
      std::string reply = error_response_frame(refused->id, refused->message);
      asio::co_spawn(session.io.get_executor(), reply_task(session.conn, std::move(reply)), asio::detached);
    }
    if (ended) co_return transport_end(std::move(*ended));
  }
}

template <class Ws>
awaitable<ConnectionEnd> serve(Ws& ws, const RelayInputs& inputs, const RelayTimings& timings,
                               Workers& workers) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  std::cout << "Paired computer connected. Terminal access is limited to its owning QUARN account.\n"
            << std::flush;
  auto conn = std::make_shared<Connection>(ex);
  auto context =
      std::make_shared<const RequestContext>(RequestContext{inputs.stations, inputs.root, inputs.telegram});
  std::map<std::string, std::shared_ptr<View>> views;
  // The writer and the pinger run beside the frame loop; both are done before the socket goes.
  // (No awaitable operators here: their implementation trips g++ 12's coroutine bugs.)
  int running = 2;
  asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
  auto finished = [&](std::exception_ptr) {
    if (--running == 0) all_done.cancel();
  };
  asio::co_spawn(ex, writer(ws, conn), finished);
  asio::co_spawn(ex, pinger(conn, timings.ping_interval), finished);
  // Message notices for this connection only; ended with it and never waited for. Its passes
  // wait for the WhatsApp bridge and the Telegram service, so they run with the long work.
  message_push::SendLine send_line = [stations = inputs.stations](std::string_view station,
                                                                  std::string_view notice) {
    return stations.send_line(station, notice);
  };
  auto push_watcher =
      message_push::spawn_watcher(io, workers.long_work, inputs.root, std::move(send_line), inputs.telegram);
  Session session{conn, context, workers, io, views};
  ConnectionEnd ended = co_await frame_loop(ws, session);
  for (auto& [id, view] : views) {
    view->aborted = true;
    if (view->stream) view->stream->wake();
  }
  push_watcher->cancel();
  conn->out.close();
  conn->ticker.cancel();
  // The completion handlers of the writer and the pinger count `running` down.
  while (running > 0) {  // NOLINT(bugprone-infinite-loop)
    error_code ec;
    co_await all_done.async_wait(no_throw(ec));
  }
  co_return ended;
}

struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

Target relay_target(const std::string& server) {
  common::Url origin = common::Url::parse(server);
  const bool loopback_http =
      origin.scheme == "http" && origin.host && (*origin.host == "127.0.0.1" || *origin.host == "localhost");
  if (origin.scheme != "https" && !loopback_http) throw Error("Secure server required");
  common::Url url = origin.resolve("api/device/relay");
  Target t;
  t.secure = origin.scheme == "https";
  t.host = url.host.value_or("");
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(url.port.value_or(t.secure ? 443 : 80));
  t.host_header = url.host.value_or("") + (url.port ? ":" + std::to_string(*url.port) : "");
  t.path = url.path + (url.query ? "?" + *url.query : "");
  return t;
}

void check_header_value(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) throw Error("invalid HTTP header value");
}

template <class Ws>
void prepare(Ws& ws, const std::string& token, const RelayTimings& timings) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = timings.connect_timeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws.read_message_max(kMaxFrameBytes);
  // A client masks what it sends through this buffer; beast's 4 KiB default makes a file range's
  // reply some 170 socket writes.
  ws.write_buffer_bytes(kWriteBufferBytes);
}

awaitable<ConnectionEnd> connection(const RelayInputs& inputs, const RelayTimings& timings,
                                    Workers& workers) {
  auto ex = co_await asio::this_coro::executor;
  Target target;
  try {
    target = relay_target(inputs.server);
    check_header_value("Bearer " + inputs.token);
  } catch (const Error& e) {
    co_return transport_end(e);
  }
  auto fail = [](const error_code& ec) {
    return transport_end(Error("Could not connect paired device", Error(ec.message())));
  };

  asio::ip::tcp::resolver resolver(ex);
  beast::tcp_stream tcp(ex);
  tcp.expires_after(timings.connect_timeout);
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, no_throw(ec));
  if (ec) co_return fail(ec);
  co_await tcp.async_connect(endpoints, no_throw(ec));
  if (ec) co_return fail(ec);
  tcp.socket().set_option(asio::socket_base::keep_alive(true), ec);
  // Keystroke echoes are small frames: without this, Nagle's algorithm holds them behind the
  // peer's delayed ACK (about 40 ms each while another station floods output).
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);

  if (!target.secure) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp));
    prepare(ws, inputs.token, timings);
    co_await ws.async_handshake(target.host_header, target.path, no_throw(ec));
    if (ec) co_return fail(ec);
    beast::get_lowest_layer(ws).expires_never();
    co_return co_await serve(ws, inputs, timings, workers);
  }

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp), tls);
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str()))
    co_return transport_end(
        Error("Could not connect paired device", Error("cannot set the TLS server name")));
  ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, no_throw(ec));
  if (ec) co_return fail(ec);
  prepare(ws, inputs.token, timings);
  co_await ws.async_handshake(target.host_header, target.path, no_throw(ec));
  if (ec) co_return fail(ec);
  beast::get_lowest_layer(ws).expires_never();
  co_return co_await serve(ws, inputs, timings, workers);
}

std::string chain_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

/// Asks the server whether a policy close means this device was revoked.
bool revoked(const RelayInputs& inputs, const RelayTimings& timings) {
  common::HttpClient client(common::HttpClientOptions{.connect_timeout = timings.revocation_timeout,
                                                      .total_timeout = timings.revocation_timeout,
                                                      .verify_tls = true});
  common::Url me = common::Url::parse(inputs.server).resolve("api/device/me");
  common::HttpRequest request;
  request.url = me.text();
  request.headers.emplace_back("Authorization", "Bearer " + inputs.token);
  try {
    common::HttpResponse response = client.send(request, 65536);
    return response.status == 401 || response.status == 403;
  } catch (const Error&) {
    return false;
  }
}

awaitable<void> relay_loop(const RelayInputs& inputs, const RelayTimings& timings, Workers& workers) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    ConnectionEnd ended = co_await connection(inputs, timings, workers);
    if (ended.reason == EndReason::kPolicyClose) {
      // A malformed origin cannot be checked: that ends the loop (it never connected anyway).
      common::Url::parse(inputs.server).resolve("api/device/me");
      if (co_await run_blocking(workers.quick, [&] { return revoked(inputs, timings); }))
        throw Error("DEVICE_REVOKED: this computer is no longer paired");
      std::cerr << "Policy close was not confirmed as revoke; reconnecting in five seconds.\n" << std::flush;
    } else {
      std::cerr << "Device transport interrupted (" << chain_text(ended.error)
                << "); reconnecting in five seconds.\n"
                << std::flush;
    }
    pause.expires_after(timings.reconnect_pause);
    error_code ec;
    co_await pause.async_wait(no_throw(ec));
  }
}

}  // namespace

void run_relay(RelayInputs inputs, const RelayTimings& timings) {
  // Deliberately never destroyed: handlers may hold worker threads for minutes, and the process
  // ends without waiting for them.
  auto* io = new asio::io_context(1);
  auto* workers = new Workers;

  auto* signals = new asio::signal_set(*io);
  error_code signal_ec;
  signals->add(SIGINT, signal_ec);
  if (signal_ec) throw Error("Could not install the Ctrl+C handler", Error(signal_ec.message()));
  signals->async_wait([](const error_code& ec, int) {
    if (ec) return;
    // Ctrl+C: end at once, print nothing, send nothing.
    platform::end_process(0);
  });

  std::exception_ptr failure;
  asio::co_spawn(*io, relay_loop(inputs, timings, *workers), [&](std::exception_ptr e) {
    failure = e;
    io->stop();
  });
  io->run();
  if (failure) std::rethrow_exception(failure);
  throw Error("Relay stopped");
}

}  // namespace companion::relay
