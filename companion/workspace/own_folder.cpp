#include "companion/workspace/own_folder.h"

#include "companion/workspace/handoff.h"

namespace companion::own_folder {

common::UniqueFd make(const std::filesystem::path& root, const char* sub, const char* link_refusal) {
  // It holds people's numbers and message previews: private, whichever feature makes it first.
  constexpr mode_t kPrivate = 0700;
  if (sub == nullptr) return handoff::make_folders(root, {kName}, link_refusal, kPrivate);
  return handoff::make_folders(root, {kName, sub}, link_refusal, kPrivate);
}

common::UniqueFd find(const std::filesystem::path& root, const char* sub, const char* link_refusal) {
  if (sub == nullptr) return handoff::find_folders(root, {kName}, link_refusal);
  return handoff::find_folders(root, {kName, sub}, link_refusal);
}

}  // namespace companion::own_folder
