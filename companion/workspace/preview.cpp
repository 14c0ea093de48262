#include "companion/workspace/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/process.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/tools.h"
#include "companion/workspace/carpet.h"
#include "companion/workspace/files.h"

namespace companion::preview {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

constexpr std::string_view kRevit[] = {"rvt", "rfa"};
constexpr std::string_view kOffice[] = {
    "doc",  "docx", "docm", "dot", "dotx", "odt",     "ott", "rtf",  "wpd",  "pages", "xls",  "xlsx",
    "xlsm", "xlsb", "ods",  "ots", "csv",  "numbers", "ppt", "pptx", "pptm", "pps",   "ppsx", "odp",
    "otp",  "key",  "odg",  "vsd", "vsdx", "pub",     "dxf", "dwg",  "wmf",  "emf"};
constexpr std::string_view kImage[] = {"ai",  "psd", "psb", "xcf", "tif", "tiff", "cr2",  "nef",
                                       "arw", "dng", "eps", "ico", "bmp", "tga",  "heic", "heif"};
constexpr std::string_view kSpreadsheet[] = {"xlsx", "xls", "xlsm", "xlsb", "ods", "ots", "numbers"};

constexpr const char* kCsvFilter = "csv:Text - txt - csv (StarCalc):44,34,76,1";

constexpr const char* kMagickShim =
    "#!/bin/sh\n"
    "# ImageMagick 6 has no magick command; its convert takes the same arguments.\n"
    "exec convert \"$@\"\n";

template <size_t N>
bool listed(const std::string_view (&list)[N], const std::optional<std::string>& ext) {
  return ext && std::find(std::begin(list), std::end(list), *ext) != std::end(list);
}

/// A file name split at its last '.'; a name whose only '.' leads has no extension.
struct NameParts {
  std::string stem;
  std::optional<std::string> ext;
};

NameParts split_name(const fs::path& file) {
  std::string name = file.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

/// The extension in ASCII lower case; none when absent or not valid UTF-8.
std::optional<std::string> lower_ext(const fs::path& file) {
  std::optional<std::string> ext = split_name(file).ext;
  if (!ext || !common::is_valid_utf8(*ext)) return std::nullopt;
  std::transform(ext->begin(), ext->end(), ext->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

/// The stem LibreOffice names its output after, as far as we can look it up.
std::string output_stem(const fs::path& file) {
  std::string stem = split_name(file).stem;
  return common::is_valid_utf8(stem) ? stem : "file";
}

std::string clean_stem(const fs::path& file) {
  std::string stem = split_name(file).stem;
  if (!common::is_valid_utf8(stem)) return "file";
  std::string out;
  for (char32_t c : common::utf8_decode(stem)) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += plain ? static_cast<char>(c) : '_';
  }
  return out;
}

struct stat regular_file(const fs::path& file, const char* refusal) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(refusal);
  return st;
}

/// LibreOffice runs share one user profile, and a second instance on a profile in use hands its
/// work to the first or fails, so they run one at a time.
std::mutex& soffice_lock() {
  static std::mutex lock;
  return lock;
}

/// Runs a converter through `timeout`, its output drained and dropped. The exit status, or none
/// when `timeout` itself cannot be started.
std::optional<int> run_limited(std::vector<std::string> args) {
  try {
    return common::run_process(common::ProcessCommand("timeout", std::move(args))).code;
  } catch (const Error&) {
    return std::nullopt;
  }
}

/// Removes a folder with everything in it when the scope ends, ignoring errors.
struct RemoveAll {
  fs::path path;
  ~RemoveAll() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message());
}

void rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw Error::system(errno, to);
}

void convert_image(const fs::path& source, const fs::path& dir, const fs::path& cached) {
  provide_magick();
  // Written under a name of its own and renamed into place only when whole, so a failed or
  // killed conversion never leaves a file that later requests would serve.
  const fs::path part = dir / (".part-" + common::uuid_v4() + ".png");
  std::optional<int> code = run_limited(
      {"60", "magick", source.native() + "[0]", "-flatten", "-resize", "2400x2400>", part.native()});
  if (!code) throw Error("ImageMagick is not installed (needed to preview Photoshop/GIMP images)");
  std::error_code ec;
  if (*code != 0 || !fs::exists(part, ec)) {
    fs::remove(part, ec);
    throw Error("This image could not be opened.");
  }
  try {
    rename_file(part, cached);
  } catch (const Error&) {
    fs::remove(part, ec);
    throw;
  }
}

void convert_office(const fs::path& source, const fs::path& dir, const fs::path& cached) {
  const std::string profile = "-env:UserInstallation=" + directory_url(dir / "lo-profile");
  make_folder(dir / "work");
  // A fresh output folder per run, so that no earlier run's PDF is ever taken for this one's.
  RemoveAll run{dir / "work" / common::uuid_v4()};
  make_folder(run.path);
  std::optional<int> code;
  {
    std::lock_guard hold(soffice_lock());
    code = run_limited({"90", "soffice", profile, "--headless", "--norestore", "--convert-to", "pdf",
                        "--outdir", run.path.native(), source.native()});
  }
  if (!code) throw Error("LibreOffice is not installed (needed to preview Office and CAD files)");
  const fs::path output = run.path / (output_stem(source) + ".pdf");
  std::error_code ec;
  if (*code != 0 || !fs::exists(output, ec)) throw Error("LibreOffice could not open this file.");
  rename_file(output, cached);
}

/// Removes earlier previews of files with this stem and extension; errors are ignored.
void sweep(const fs::path& dir, const std::string& prefix, const std::string& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == keep || !common::is_valid_utf8(name) || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

json preview(const fs::path& root, const json& body) {
  auto member = body.is_object() ? body.find("path") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string()) throw Error("path required");
  const fs::path source = files::resolve(root, member->get<std::string>(), false);
  const struct stat st = regular_file(source, "Only a file can be previewed.");

  const std::optional<std::string> ext = lower_ext(source);
  if (listed(kRevit, ext))
    throw Error(
        "Revit files can only be opened with Autodesk software. Export a PDF, DWG or IFC from Revit to see "
        "it here.");
  const bool office = listed(kOffice, ext);
  if (!office && !listed(kImage, ext)) throw Error("No preview for this file type yet.");
  const std::string type = office ? "pdf" : "png";

  const std::string name =
      cache_name(source, carpet::mtime_ms(st.st_mtim), static_cast<uint64_t>(st.st_size), type);
  const fs::path dir = preview_dir(root);
  const fs::path cached = dir / name;
  const json reply{{"preview", common::utf8_lossy((fs::path(".quarn") / "previews" / name).native())},
                   {"type", type}};
  struct stat present;
  if (::lstat(cached.c_str(), &present) == 0) return reply;

  if (office)
    convert_office(source, dir, cached);
  else
    convert_image(source, dir, cached);
  sweep(dir, clean_stem(source) + "-" + *ext + "-", name);
  return reply;
}

json table(const fs::path& root, std::string_view request) {
  common::Url::parse("https://workspace.invalid" + std::string(request));  // its failure is the reply
  std::optional<std::string> rel = carpet::query(request, "path");
  if (!rel) throw Error("path required");
  const fs::path source = files::resolve(root, *rel, false);
  regular_file(source, "Only a file can be opened as a table.");
  if (!listed(kSpreadsheet, lower_ext(source))) throw Error("Not a spreadsheet.");

  const fs::path dir = preview_dir(root);
  const std::string profile = "-env:UserInstallation=" + directory_url(dir / "lo-profile");
  static std::atomic<uint64_t> serial{0};
  // A folder per request, removed afterwards whatever happened.
  RemoveAll folder{dir / fmt::format("table-{}-{}", ::getpid(), ++serial)};
  make_folder(folder.path);
  std::optional<int> code;
  {
    std::lock_guard hold(soffice_lock());
    code = run_limited({"90", "soffice", profile, "--headless", "--norestore", "--convert-to", kCsvFilter,
                        "--outdir", folder.path.native(), source.native()});
  }
  if (!code) throw Error("LibreOffice is not installed (needed to open spreadsheets)");
  std::optional<std::string> text;
  if (*code == 0) {
    try {
      text = common::read_file(folder.path / (output_stem(source) + ".csv"));
      if (!common::is_valid_utf8(*text)) text.reset();
    } catch (const Error&) {
      // No readable table: answered below as a failed conversion.
    }
  }
  if (!text) throw Error("LibreOffice could not read this spreadsheet.");
  return json{{"csv", *text}};
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (std::string_view dir : common::split(path, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

RouteOutcome handle(const fs::path& root, std::string_view method, std::string_view path, const json& body) {
  std::string_view route = path.substr(0, path.find('?'));
  if (method == "POST" && route == "/api/files/preview") return preview(root, body);
  if (method == "GET" && route == "/api/files/table") return table(root, path);
  return std::nullopt;
}

fs::path preview_dir(const fs::path& root) {
  fs::path dir = root / ".quarn" / "previews";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("Could not create the preview folder", Error(ec.message()));
  return dir;
}

std::string cache_name(const fs::path& file, uint64_t modified_ms, uint64_t size, std::string_view type) {
  return fmt::format("{}-{}-{}-{}.{}", clean_stem(file), lower_ext(file).value_or(""), modified_ms, size,
                     type);
}

std::string directory_url(const fs::path& folder) {
  if (!folder.is_absolute()) throw Error("Bad preview folder path.");
  std::string url = "file://";
  for (unsigned char c : folder.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    url += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  if (url.back() != '/') url += '/';
  return url;
}

void provide_magick() {
  if (on_path("magick")) return;
  try {
    std::optional<fs::path> tools = tools::tools_dir();
    if (!tools) return;
    make_folder(*tools);
    common::StagedFile shim(*tools / (".magick-" + common::uuid_v4() + ".tmp"), kMagickShim, 0755);
    shim.link_to(*tools / "magick");  // never replaces one that is there
  } catch (const Error&) {
    // Best effort: without the shim the converter is looked up on PATH as usual.
  }
}

}  // namespace companion::preview
