#pragma once
// Test support: quarn-dev-relay, the loopback stand-in for the product's server, on a free port.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/process.h"

namespace companion::test {

/// The bearer token the relay expects.
inline const std::string kDevRelayToken(64, 'a');

/// quarn-dev-relay on a free loopback port, driven through its control API. Its files go in
/// `dir`; destroying it ends the relay.
class DevRelay {
 public:
  explicit DevRelay(const std::filesystem::path& dir);
  std::string origin() const { return base_ + "/"; }

  nlohmann::json state() const;
  common::HttpResponse call(const std::string& method, const std::string& path, std::string body = "") const;
  /// Sends an rpc frame and returns the companion's response frame.
  nlohmann::json rpc(const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) const;
  /// Waits until the state satisfies `pred`; answers whether it did.
  bool wait_until(const std::function<bool(const nlohmann::json&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::unique_ptr<common::Child> child_;
  std::string base_;
  common::HttpClient client_{common::HttpClientOptions{.connect_timeout = std::chrono::seconds(5),
                                                       .total_timeout = std::chrono::seconds(40)}};
};

}  // namespace companion::test
