/*
 * Starts quarn-dev-relay as a child process and talks to it over HTTP on loopback. The constructor
 * waits for the port file and builds the base address. call sends raw requests, while state, rpc
 * and wait_until go through call to the control endpoints and parse the JSON answers.
 */
#include "companion/testing/dev_relay.h"

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/wait.h"

namespace companion::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

DevRelay::DevRelay(const fs::path& dir) {
  common::ProcessCommand cmd((fs::path(QUARN_BIN_DIR) / "quarn-dev-relay").string(),
                             {"--port-file", (dir / "relay.port").string(), "--token", kDevRelayToken});
  child_ = std::make_unique<common::Child>(cmd, dir / "relay.out", dir / "relay.err");
  // The relay writes its port file (through a rename) once it listens.
  if (!common::test::wait_until([&] { return fs::exists(dir / "relay.port"); }, 30s))
    throw common::Error("quarn-dev-relay wrote no port file");
  // The port file's whole content is appended as is, so it must hold only the port digits.
  base_ = "http://127.0.0.1:" + common::read_file(dir / "relay.port");
}

json DevRelay::state() const { return common::parse_json(call("GET", "/control/state").body); }

common::HttpResponse DevRelay::call(const std::string& method, const std::string& path,
                                    std::string body) const {
  common::HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  // A body is attached for any non-empty text and always for POST, so an empty POST still sets the
  // body field.
  if (!body.empty() || method == "POST") request.body = std::move(body);
  return client_.send(request);
}

json DevRelay::rpc(const std::string& method, const std::string& path, const json& body) const {
  json request{{"method", method}, {"path", path}};
  // A null body leaves the key out of the frame instead of sending null.
  if (!body.is_null()) request["body"] = body;
  return common::parse_json(call("POST", "/control/rpc", common::json_text(request)).body);
}

bool DevRelay::wait_until(const std::function<bool(const json&)>& pred,
                          std::chrono::milliseconds limit) const {
  return common::test::wait_until([&] { return pred(state()); }, limit);
}

}  // namespace companion::test
