#include "companion/workspace/preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/process.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/profile.h"
#include "companion/core/tools.h"
#include "companion/workspace/carpet.h"
#include "companion/workspace/files.h"
#include "companion/workspace/handoff.h"
#include "companion/workspace/own_folder.h"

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

/// A workspace file held open for a converter: opened by walking down from the root without
/// following links, so that it is the file the guard let through whatever happens to its folders.
struct Source {
  fs::path path;
  common::UniqueFd fd;
  struct stat st {};
};

Source open_source(const fs::path& root, const std::string& rel, const char* refusal) {
  Source source{files::resolve(root, rel, false), {}, {}};
  files::Anchored at = files::anchor(root, source.path, refusal);
  source.fd = files::open_regular(at, source.st);
  // The route's refusal is for a folder (or a device, a FIFO) and for a file gone since the guard;
  // out of descriptors or without the right to read, the system says so.
  if (!source.fd) throw errno == 0 ? Error(refusal) : files::lookup_failure(refusal, errno);
  return source;
}

/// The preview folder, opened (and made) without following a link.
common::UniqueFd open_preview_dir(const fs::path& root) {
  try {
    return own_folder::make(root, "previews", "The preview folder is a link.");
  } catch (const Error& e) {
    throw Error("Could not create the preview folder", e);
  }
}

/// LibreOffice's option naming its user profile, `profile_dir(root)`.
std::string profile_option(const fs::path& root) {
  return "-env:UserInstallation=" + directory_url(profile_dir(root));
}

/// LibreOffice runs share one user profile, and a second instance on a profile in use hands its
/// work to the first or fails, so they run one at a time.
std::mutex& soffice_lock() {
  static std::mutex lock;
  return lock;
}

/// Runs a converter through `timeout` with the source's descriptor kept open in it, its output
/// drained and dropped. The exit status, or none when `timeout` itself cannot be started.
std::optional<int> run_limited(std::vector<std::string> args, const Source& source) {
  common::ProcessCommand command("timeout", std::move(args));
  command.keep_fds = {source.fd.get()};
  try {
    return common::run_process(command).code;
  } catch (const Error&) {
    return std::nullopt;
  }
}

/// The run's input: "in.<extension>" in the private folder, a link to the held source. The
/// converters choose a format by the extension, and name their output after the stem.
std::string input_of(const handoff::RunFolder& run, const Source& source, const std::string& ext) {
  return run.link_to_descriptor("in." + ext, source.fd.get());
}

/// The converter's output `name` in the run folder, or none when it wrote none.
std::optional<std::string> output_of(const handoff::RunFolder& run, const std::string& name) {
  try {
    return common::read_file_at(run.fd(), name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // by-path: the companion's tools folder, not the workspace
  if (ec) throw Error(ec.message());
}

void convert_image(const Source& source, const std::string& ext, int dir, const std::string& cached) {
  provide_magick();
  handoff::RunFolder run = handoff::RunFolder::temporary();
  const std::string input = input_of(run, source, ext);
  std::optional<int> code = run_limited(
      {"60", "magick", input + "[0]", "-flatten", "-resize", "2400x2400>", run.path_of("out.png")}, source);
  if (!code) throw Error("ImageMagick is not installed (needed to preview Photoshop/GIMP images)");
  std::optional<std::string> png = *code == 0 ? output_of(run, "out.png") : std::nullopt;
  if (!png) throw Error("This image could not be opened.");
  common::write_replace_at(dir, cached, *png, 0644);  // whole or not at all
}

void convert_office(const Source& source, const std::string& ext, const fs::path& root, int dir,
                    const std::string& cached) {
  const std::string profile = profile_option(root);
  // A fresh private output folder per run, so that no earlier run's PDF is ever taken for this one's.
  handoff::RunFolder run = handoff::RunFolder::temporary();
  const std::string input = input_of(run, source, ext);
  std::optional<int> code;
  {
    std::lock_guard hold(soffice_lock());
    code = run_limited({"90", "soffice", profile, "--headless", "--norestore", "--convert-to", "pdf",
                        "--outdir", run.path(), input},
                       source);
  }
  if (!code) throw Error("LibreOffice is not installed (needed to preview Office and CAD files)");
  std::optional<std::string> pdf = *code == 0 ? output_of(run, "in.pdf") : std::nullopt;
  if (!pdf) throw Error("LibreOffice could not open this file.");
  common::write_replace_at(dir, cached, *pdf, 0644);
}

/// Removes earlier previews of files with this stem and extension from the open preview folder;
/// errors are ignored.
void sweep(int dir, const std::string& prefix, const std::string& keep) {
  common::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
  if (d == nullptr) return;
  listing.release();
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == keep || !common::is_valid_utf8(name) || name.compare(0, prefix.size(), prefix) != 0) continue;
    stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    // A folder of that name goes too, as long as it is empty.
    if (::unlinkat(dir, name.c_str(), 0) != 0) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

json preview(const fs::path& root, const json& body) {
  auto member = body.is_object() ? body.find("path") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string()) throw Error("path required");
  const Source source = open_source(root, member->get<std::string>(), "Only a file can be previewed.");
  const struct stat& st = source.st;

  const std::optional<std::string> ext = lower_ext(source.path);
  if (listed(kRevit, ext))
    throw Error(
        "Revit files can only be opened with Autodesk software. Export a PDF, DWG or IFC from Revit to see "
        "it here.");
  const bool office = listed(kOffice, ext);
  if (!office && !listed(kImage, ext)) throw Error("No preview for this file type yet.");
  const std::string type = office ? "pdf" : "png";

  const std::string name =
      cache_name(source.path, carpet::mtime_ms(st.st_mtim), static_cast<uint64_t>(st.st_size), type);
  const common::UniqueFd dir = open_preview_dir(root);
  const json reply{
      {"preview", common::utf8_lossy((fs::path(own_folder::kName) / "previews" / name).native())},
      {"type", type}};
  struct stat present;
  if (::fstatat(dir.get(), name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) return reply;

  if (office)
    convert_office(source, *ext, root, dir.get(), name);
  else
    convert_image(source, *ext, dir.get(), name);
  sweep(dir.get(), clean_stem(source.path) + "-" + *ext + "-", name);
  return reply;
}

json table(const fs::path& root, std::string_view request) {
  common::Url::parse("https://workspace.invalid" + std::string(request));  // its failure is the reply
  std::optional<std::string> rel = carpet::query(request, "path");
  if (!rel) throw Error("path required");
  const Source source = open_source(root, *rel, "Only a file can be opened as a table.");
  const std::optional<std::string> ext = lower_ext(source.path);
  if (!listed(kSpreadsheet, ext)) throw Error("Not a spreadsheet.");

  const std::string profile = profile_option(root);
  // A private folder per request, removed afterwards whatever happened.
  handoff::RunFolder run = handoff::RunFolder::temporary();
  const std::string input = input_of(run, source, *ext);
  std::optional<int> code;
  {
    std::lock_guard hold(soffice_lock());
    code = run_limited({"90", "soffice", profile, "--headless", "--norestore", "--convert-to", kCsvFilter,
                        "--outdir", run.path(), input},
                       source);
  }
  if (!code) throw Error("LibreOffice is not installed (needed to open spreadsheets)");
  std::optional<std::string> text = *code == 0 ? output_of(run, "in.csv") : std::nullopt;
  if (text && !common::is_valid_utf8(*text)) text.reset();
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
  open_preview_dir(root);
  return root / own_folder::kName / "previews";
}

fs::path profile_dir(const fs::path& root) {
  // LibreOffice takes its profile as a file URL and resolves it by path, so a profile inside the
  // workspace could be redirected by a folder swapped for a link there. The user's state folder
  // is ours alone; one profile per workspace, as before.
  try {
    const common::Sha256Digest digest = common::sha256(root.native());
    const fs::path folder = Roots::discover().state / "libreoffice" / common::lower_hex(digest.data(), 8);
    profile::private_directory(folder);
    return folder;
  } catch (const Error& e) {
    throw Error("Could not create the LibreOffice profile folder", e);
  }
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
