#include "companion/payments/payments.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace companion::payments {

namespace {

struct Binding {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
};

Binding& binding() {
  static Binding instance;
  return instance;
}

}  // namespace

void initialize_profile(const std::filesystem::path& state_root, std::string_view profile_id) {
  bool valid = profile_id.size() == 32;
  for (char c : profile_id)
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!valid) throw common::Error("Invalid payment profile");
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (b.folder) throw common::Error("Payments already initialized");
  b.folder = state_root / "profiles" / std::string(profile_id) / "payments";
}

void spawn() {
  // The poller has nothing to poll until payment links exist.
}

RouteOutcome handle(const std::filesystem::path&, std::string_view, std::string_view, const nlohmann::json&) {
  return std::nullopt;
}

void reset_for_tests() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  b.folder.reset();
}

}  // namespace companion::payments
