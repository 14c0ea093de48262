#pragma once
// Previews of Office files and images, and spreadsheets as tables.
//
// Office and CAD documents become PDFs through LibreOffice (`soffice`), unusual images PNGs through
// ImageMagick (`magick`), both run through `timeout` from PATH. Previews are cached in
// `<root>/.quarn/previews` under names made of the file's name, modification time and size, so a
// changed file gets a new preview and the stale one is swept. LibreOffice runs one at a time,
// since they share one user profile, kept in the user's state folder. Blocking; failures throw common::Error
// whose message is the reply's error text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::preview {

/// POST /api/files/preview and GET /api/files/table.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

/// `<root>/.quarn/previews`, created with its parents. Throws "Could not create the preview folder".
std::filesystem::path preview_dir(const std::filesystem::path& root);

/// LibreOffice's user profile for the conversions of the workspace `root`: a private folder (0700)
/// in the user's state folder, created where missing; never a folder of the workspace, since
/// LibreOffice finds it by path. Throws "Could not create the LibreOffice profile folder".
std::filesystem::path profile_dir(const std::filesystem::path& root);

/// The cache name of a file: "<clean stem>-<lower-case extension>-<modified ms>-<size>.<type>".
std::string cache_name(const std::filesystem::path& file, uint64_t modified_ms, uint64_t size,
                       std::string_view type);

/// The file URL of an absolute folder, percent-encoded and ending with '/'. Throws "Bad preview
/// folder path." for a relative path.
std::string directory_url(const std::filesystem::path& folder);

/// Writes a `magick` that runs ImageMagick 6's `convert` into the companion's tools folder, unless
/// a `magick` is already found on PATH or the tools folder is unknown. Errors are ignored: the
/// conversion then reports the missing program.
void provide_magick();

}  // namespace companion::preview
