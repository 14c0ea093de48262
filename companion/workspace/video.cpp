#include "companion/workspace/video.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/workspace/carpet.h"
#include "companion/workspace/files.h"
#include "companion/workspace/history.h"

namespace companion::video {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

constexpr std::string_view kOps[] = {"trim", "mute", "undo", "cut", "rotate", "speed", "audio"};

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return carpet::mtime_ms(ts);
}

/// Lines as ffmpeg writes them: each ends at a line feed, a carriage return before it dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

/// The extension after the last '.', none for a name without one or whose only '.' leads.
std::optional<std::string> extension_of(const fs::path& file) {
  const std::string name = file.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

/// Standard output of a probe, empty when the program cannot be started.
std::string probe(std::string program, std::vector<std::string> args) {
  try {
    return common::run_process(common::ProcessCommand(std::move(program), std::move(args))).out;
  } catch (const Error&) {
    return {};
  }
}

std::string encoder() {
  std::string list = common::utf8_lossy(probe("ffmpeg", {"-hide_banner", "-encoders"}));
  for (const char* name : {"libx264", "libopenh264"}) {
    if (list.find(fmt::format(" {} ", name)) != std::string::npos) return name;
  }
  return "mpeg4";
}

bool has_sound(const std::string& input) {
  return !common::trim(probe("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                         "stream=index", "-of", "csv=p=0", input}))
              .empty();
}

// Cover art of a music file is a video stream flagged as an attached picture; it is no picture.
bool has_picture(const std::string& input) {
  std::string out =
      probe("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=index:stream_disposition=attached_pic", "-of", "csv=p=0", input});
  for (std::string_view line : lines(out)) {
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    std::string_view second = line.substr(comma + 1);
    if (common::trim(second.substr(0, second.find(','))) == "0") return true;
  }
  return false;
}

/// A number member of the body. Throws "<name> required" or "<name> must be a positive number".
double number(const json& body, const char* name) {
  auto it = body.is_object() ? body.find(name) : body.end();
  if (!body.is_object() || it == body.end() || !it->is_number())
    throw Error(fmt::format("{} required", name));
  double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) throw Error(fmt::format("{} must be a positive number", name));
  return value;
}

std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

/// The file's name with its extension replaced by mp3; when taken, "<stem> (n).mp3" for n = 2..999.
fs::path audio_output(const fs::path& file) {
  std::string stem = file.filename().native();
  if (extension_of(file)) stem.erase(stem.rfind('.'));
  const fs::path plain = file.parent_path() / (stem + ".mp3");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(plain, ec))) return plain;
  for (int n = 2; n <= 999; ++n) {
    fs::path numbered = plain.parent_path() / fmt::format("{} ({}).mp3", stem, n);
    if (!fs::exists(fs::symlink_status(numbered, ec))) return numbered;
  }
  throw Error("no free name for the extracted audio");
}

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

/// The exclusive lock that marks a file's edit or undo as running. flock belongs to the open file
/// description, so two requests of this process exclude each other just as two processes would,
/// and the system drops it when its holder exits.
class EditLock {
 public:
  EditLock(const fs::path& folder, const std::string& key) {
    fs::path path = folder / (key + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Error::system(errno, path);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd_);
      if (err == EWOULDBLOCK) throw Error("another edit of this file is still running");
      throw Error::system(err, path);
    }
  }
  EditLock(EditLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  EditLock& operator=(EditLock&&) = delete;
  ~EditLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

/// Copies `file` to "<folder>/<key>.<stamp><suffix>", taking the next stamp while the name is taken.
void keep_copy(const fs::path& file, const fs::path& folder, const std::string& key, uint64_t stamp,
               const char* suffix) {
  for (;; ++stamp) {
    std::error_code ec;
    fs::copy_file(file, folder / fmt::format("{}.{}{}", key, stamp, suffix), ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) throw Error(ec.message());
    return;
  }
}

/// Renames `from` over `to`, giving it `to`'s permission bits first.
void rename_keeping_mode(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::stat(to.c_str(), &st) != 0) throw Error::system(errno, to);
  if (::chmod(from.c_str(), st.st_mode & 07777) != 0) throw Error::system(errno, from);
  if (::rename(from.c_str(), to.c_str()) != 0) throw Error::system(errno, to);
}

struct Job {
  EditPlan plan;
  fs::path file;
  fs::path folder;
  std::string key;
  uint64_t stamp;
  fs::path status;
  std::string op;
};

/// The edit itself; returns the success message or throws the outcome's error.
std::string run_edit(const Job& job) {
  common::ProcessResult result;
  try {
    result = common::run_process(common::ProcessCommand("ffmpeg", job.plan.arguments));
  } catch (const Error&) {
    throw Error("ffmpeg is not installed");
  }
  if (result.code != 0) {
    std::error_code ec;
    fs::remove(job.plan.output, ec);
    const std::string text = common::utf8_lossy(result.err);
    std::vector<std::string_view> err = lines(text);
    std::string tail;
    for (size_t i = err.size(), taken = 0; i-- > 0 && taken < 3; ++taken)
      tail += (taken ? " | " : "") + std::string(err[i]);
    throw Error("ffmpeg failed: " + tail);
  }
  if (!job.plan.replace) return "saved " + job.plan.output.filename().string();
  try {
    keep_copy(job.file, job.folder, job.key, job.stamp, "");
  } catch (const Error& e) {
    throw Error("could not keep the previous version", e);
  }
  try {
    rename_keeping_mode(job.plan.output, job.file);
  } catch (const Error& e) {
    throw Error("could not replace the file", e);
  }
  return "done";
}

void edit_thread(Job job, EditLock lock) {
  try {
    write_status(job.status, "done", job.op, run_edit(job));
  } catch (const Error& e) {
    write_status(job.status, "error", job.op, e.message());
  } catch (const std::exception& e) {
    write_status(job.status, "error", job.op, e.what());
  }
  // The lock goes with this thread, after the final status is written.
  (void)lock;
}

json undo(const history::Target& t, const fs::path& status, EditLock) {
  std::vector<history::Copy> list = history::copies(t.folder, t.key);
  if (list.empty()) throw Error("nothing to undo");
  keep_copy(t.file, t.folder, t.key, now_ms(), ".undone");
  try {
    rename_keeping_mode(list.back().path, t.file);
  } catch (const Error& e) {
    throw Error("could not restore the previous version", e);
  }
  write_status(status, "done", "undo", "previous version restored");
  return json{{"op", "undo"}, {"state", "done"}};
}

json edit(const fs::path& root, const json& body) {
  auto member = [&](const char* name) -> const json* {
    auto it = body.is_object() ? body.find(name) : body.end();
    return body.is_object() && it != body.end() && it->is_string() ? &*it : nullptr;
  };
  if (!member("path")) throw Error("path required");
  const json* op_member = member("op");
  if (!op_member) throw Error("op required");
  const std::string op = op_member->get<std::string>();
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    throw Error("unknown video operation");

  history::Target t = history::target(root, body);
  const fs::path status = t.folder / (t.key + ".status.json");
  EditLock lock(t.folder, t.key);
  if (op == "undo") return undo(t, status, std::move(lock));

  EditPlan p = plan(root, t.file, op, body);
  // The copy is stamped with the moment of the request, after every copy this file already has,
  // so that undo, which takes the greatest stamp, meets the versions newest first.
  uint64_t stamp = now_ms();
  std::vector<history::Copy> existing = history::copies(t.folder, t.key);
  if (!existing.empty() && existing.back().stamp >= stamp)
    stamp = static_cast<uint64_t>(existing.back().stamp) + 1;
  write_status(status, "running", op, "ffmpeg is working");
  try {
    std::thread(edit_thread, Job{std::move(p), t.file, t.folder, t.key, stamp, status, op}, std::move(lock))
        .detach();
  } catch (const std::system_error& e) {
    write_status(status, "error", op, "could not start the edit");
    throw Error("could not start the edit", Error(e.what()));
  }
  return json{{"op", op}, {"state", "running"}};
}

json status_route(const fs::path& root, std::string_view request) {
  common::Url::parse("https://workspace.invalid" + std::string(request));  // its failure is the reply
  std::optional<std::string> rel = carpet::query(request, "path");
  if (!rel) throw Error("path required");
  fs::path file = files::resolve(root, *rel, false);
  if (!file.has_filename()) throw Error("bad name");
  try {
    return common::parse_json(common::read_file(status_file(root, history::key_for(root, file))));
  } catch (const Error&) {
    return json{{"state", "idle"}};
  }
}

}  // namespace

fs::path history_dir(const fs::path& root) {
  history::open_folder(root);
  return root / "inbox" / ".history";
}

RouteOutcome handle(const fs::path& root, std::string_view method, std::string_view path, const json& body) {
  std::string_view route = path.substr(0, path.find('?'));
  if (method == "POST" && route == "/api/files/video/edit") return edit(root, body);
  if (method == "GET" && route == "/api/files/video/status") return status_route(root, path);
  return std::nullopt;
}

EditPlan plan(const fs::path& root, const fs::path& target, std::string_view op, const json& body) {
  const std::string input = common::utf8_lossy(target.native());
  std::optional<std::string> ext = extension_of(target);
  const std::string extension =
      ext && !ext->empty() ? common::unicode_lower(common::utf8_lossy(*ext)) : "mp4";
  static std::atomic<uint64_t> serial{0};
  EditPlan p;
  // Unique per edit: two edits in one folder never write the same temporary file.
  p.output = target.parent_path() / fmt::format(".edit-{}-{}.{}", ::getpid(), ++serial, extension);

  const std::string enc = encoder();
  const bool sound = has_sound(input);
  const bool picture = has_picture(input);
  if (!picture && !sound) throw Error("this file has no sound or picture");
  if (!picture && op != "trim" && op != "cut" && op != "speed") throw Error("this works on videos only");

  std::string s, e;
  if (op == "trim" || op == "cut") {
    double start = number(body, "start");
    double end = number(body, "end");
    if (end <= start) throw Error("end must be after start");
    std::optional<double> length = duration(target);
    if (length && start >= *length)
      throw Error(picture ? "start is after the end of the video"
                          : "start is after the end of the recording");
    s = fixed(start, 3);
    e = fixed(end, 3);
  }
  std::string f4, tempo;
  if (op == "speed") {
    double factor = number(body, "factor");
    if (factor < 0.25 || factor > 4) throw Error("speed must be between 0.25 and 4");
    f4 = fixed(factor, 4);
    tempo = atempo_chain(factor);
  }
  const std::string cut_video = fmt::format("select='not(between(t,{},{}))',setpts=N/FRAME_RATE/TB", s, e);
  const std::string cut_audio = fmt::format("aselect='not(between(t,{},{}))',asetpts=N/SR/TB", s, e);
  const std::vector<std::string> v = {"-c:v", enc, "-b:v", "4M", "-pix_fmt", "yuv420p"};

  std::vector<std::string> mid;
  auto add = [&](std::initializer_list<std::string> items) { mid.insert(mid.end(), items); };
  auto add_v = [&] { mid.insert(mid.end(), v.begin(), v.end()); };
  if (!picture) {
    if (op == "trim") add({"-ss", s, "-to", e});
    if (op == "cut") add({"-af", cut_audio});
    if (op == "speed") add({"-filter:a", tempo});
    add({"-vn"});
    for (auto& a : audio_codec(extension)) mid.push_back(a);
  } else if (op == "trim") {
    add({"-ss", s, "-to", e});
    add_v();
    if (sound) add({"-c:a", "aac"});
  } else if (op == "cut") {
    add({"-vf", cut_video});
    if (sound) add({"-af", cut_audio, "-c:a", "aac"});
    add_v();
  } else if (op == "mute") {
    add({"-c:v", "copy", "-an"});
  } else if (op == "rotate") {
    auto it = body.is_object() ? body.find("degrees") : body.end();
    const char* transpose = nullptr;
    if (body.is_object() && it != body.end() && it->is_number_integer()) {
      int64_t degrees = it->get<int64_t>();
      transpose = degrees == 90    ? "transpose=1"
                  : degrees == 180 ? "transpose=1,transpose=1"
                  : degrees == 270 ? "transpose=2"
                                   : nullptr;
    }
    if (!transpose) throw Error("degrees must be 90, 180 or 270");
    add({"-vf", transpose});
    add_v();
    if (sound) add({"-c:a", "copy"});
  } else if (op == "speed") {
    add({"-filter:v", "setpts=PTS/" + f4});
    if (sound) add({"-filter:a", tempo, "-c:a", "aac"});
    add_v();
  } else if (op == "audio") {
    if (!sound) throw Error("this video has no sound");
    p.output = audio_output(target);
    if (!inside(root, p.output)) throw Error("output outside workspace");
    p.replace = false;
    add({"-vn", "-c:a", "libmp3lame", "-q:a", "2"});
  } else {
    throw Error("unknown video operation");
  }

  p.arguments = {"-hide_banner", "-y", "-i", input};
  p.arguments.insert(p.arguments.end(), mid.begin(), mid.end());
  p.arguments.push_back(common::utf8_lossy(p.output.native()));
  return p;
}

std::optional<double> duration(const fs::path& file) {
  std::string out = probe("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=nw=1:nk=1", common::utf8_lossy(file.native())});
  std::string_view text = common::trim(out);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string atempo_chain(double factor) {
  std::string chain;
  while (factor > 2) {
    chain += "atempo=2.0,";
    factor /= 2;
  }
  while (factor < 0.5) {
    chain += "atempo=0.5,";
    factor *= 2;
  }
  return chain + "atempo=" + fixed(factor, 4);
}

std::vector<std::string> audio_codec(std::string_view extension) {
  if (extension == "mp3") return {"-c:a", "libmp3lame", "-q:a", "2"};
  if (extension == "wav") return {"-c:a", "pcm_s16le"};
  if (extension == "ogg" || extension == "oga") return {"-c:a", "libvorbis", "-q:a", "5"};
  if (extension == "flac") return {"-c:a", "flac"};
  if (extension == "opus" || extension == "webm") return {"-c:a", "libopus", "-b:a", "128k"};
  return {"-c:a", "aac", "-b:a", "192k"};
}

fs::path status_file(const fs::path& root, std::string_view key) {
  return history_dir(root) / (std::string(key) + ".status.json");
}

void write_status(const fs::path& path, std::string_view state, std::string_view op,
                  std::string_view message) {
  try {
    std::string text =
        common::json_text(json{{"at_ms", now_ms()}, {"message", message}, {"op", op}, {"state", state}});
    fs::path temp = path.parent_path() / (".status-" + common::uuid_v4() + ".tmp");
    common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return;
    bool ok = common::write_all(fd.get(), text);
    ok = fd.close() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
  } catch (...) {
    // A status that cannot be written leaves the previous one; the caller carries on.
  }
}

}  // namespace companion::video
