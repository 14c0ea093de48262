#include "companion/testing/dev_relay.h"

#include <thread>

#include "common/durable_file.h"
#include "common/json.h"

namespace companion::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

DevRelay::DevRelay(const fs::path& dir) {
  common::ProcessCommand cmd((fs::path(QUARN_BIN_DIR) / "quarn-dev-relay").string(),
                             {"--port-file", (dir / "relay.port").string(), "--token", kDevRelayToken});
  child_ = std::make_unique<common::Child>(cmd, dir / "relay.out", dir / "relay.err");
  for (int i = 0; i < 500 && !fs::exists(dir / "relay.port"); ++i) std::this_thread::sleep_for(10ms);
  base_ = "http://127.0.0.1:" + common::read_file(dir / "relay.port");
}

json DevRelay::state() const { return common::parse_json(call("GET", "/control/state").body); }

common::HttpResponse DevRelay::call(const std::string& method, const std::string& path,
                                    std::string body) const {
  common::HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  if (!body.empty() || method == "POST") request.body = std::move(body);
  return client_.send(request);
}

json DevRelay::rpc(const std::string& method, const std::string& path, const json& body) const {
  json request{{"method", method}, {"path", path}};
  if (!body.is_null()) request["body"] = body;
  return common::parse_json(call("POST", "/control/rpc", common::json_text(request)).body);
}

bool DevRelay::wait_until(const std::function<bool(const json&)>& pred,
                          std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(state())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace companion::test
