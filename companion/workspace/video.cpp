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
#include <memory>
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
#include "companion/workspace/handoff.h"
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

/// The extension an edit's files share: the file's own in lower case, mp4 when it has none.
std::string edit_extension(const fs::path& file) {
  std::optional<std::string> ext = extension_of(file);
  return ext && !ext->empty() ? common::unicode_lower(common::utf8_lossy(*ext)) : "mp4";
}

/// Standard output of a probe, empty when the program cannot be started.
std::string probe(std::string program, std::vector<std::string> args, const std::vector<int>& keep_fds = {}) {
  common::ProcessCommand command(std::move(program), std::move(args));
  command.keep_fds = keep_fds;
  try {
    return common::run_process(command).out;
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

bool has_sound(const std::string& input, const std::vector<int>& keep_fds) {
  return !common::trim(probe("ffprobe",
                             {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                              "csv=p=0", input},
                             keep_fds))
              .empty();
}

// Cover art of a music file is a video stream flagged as an attached picture; it is no picture.
bool has_picture(const std::string& input, const std::vector<int>& keep_fds) {
  std::string out = probe("ffprobe",
                          {"-v", "error", "-select_streams", "v", "-show_entries",
                           "stream=index:stream_disposition=attached_pic", "-of", "csv=p=0", input},
                          keep_fds);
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

/// The n-th choice of name for the sound extracted from the file `name`: its extension replaced
/// by mp3 (n = 1), then "<stem> (n).mp3" for n = 2..999.
std::string audio_name(const std::string& name, int n) {
  std::string stem = name;
  if (extension_of(name)) stem.erase(stem.rfind('.'));
  return n == 1 ? stem + ".mp3" : fmt::format("{} ({}).mp3", stem, n);
}

constexpr int kAudioNames = 999;
constexpr const char* kNoAudioName = "no free name for the extracted audio";

/// The first choice of `audio_name` that nothing in the file's folder takes.
fs::path audio_output(const fs::path& file) {
  for (int n = 1; n <= kAudioNames; ++n) {
    fs::path candidate = file.parent_path() / audio_name(file.filename().native(), n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  throw Error(kNoAudioName);
}

/// Publishes the extracted sound `from` of the folder `dir` in the edited file's folder under the
/// first free choice of name; a name taken meanwhile is never replaced. Returns the name.
std::string publish_audio(int dir, const std::string& from, const files::Anchored& at) {
  for (int n = 1; n <= kAudioNames; ++n) {
    std::string name = audio_name(at.name, n);
    if (::linkat(dir, from.c_str(), at.folder.get(), name.c_str(), 0) == 0) return name;
    if (errno != EEXIST) throw Error::system(errno, name);
  }
  throw Error(kNoAudioName);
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
  /// Takes the lock of `key` in the open history folder `folder`.
  EditLock(int folder, const std::string& key) {
    const std::string name = key + ".lock";
    fd_ = common::UniqueFd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) throw Error::system(errno, name);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw Error("another edit of this file is still running");
      throw Error::system(errno, name);
    }
  }

 private:
  common::UniqueFd fd_;
};

/// Copies the open file `source` to "<key>.<stamp><suffix>" in the open history folder, taking the
/// next stamp while the name is taken.
void keep_copy(int source, int folder, const std::string& key, uint64_t stamp, const char* suffix) {
  for (;; ++stamp) {
    std::string name = fmt::format("{}.{}{}", key, stamp, suffix);
    common::UniqueFd fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST) continue;
    if (!fd) throw Error::system(errno, name);
    try {
      handoff::copy_contents(source, fd.get());
      if (!fd.close()) throw Error::system(errno, name);
    } catch (const Error&) {
      ::unlinkat(folder, name.c_str(), 0);
      throw;
    }
    return;
  }
}

/// The edited file, held open; throws the system's error when it is no longer a regular file.
common::UniqueFd open_file(const history::Target& t) {
  struct stat st;
  common::UniqueFd fd = files::open_regular(t.at, st);
  if (!fd) throw Error::system(errno != 0 ? errno : EINVAL, t.file);
  return fd;
}

/// Renames `name` of the open folder `dir` over the file `at` names, giving it that file's
/// permission bits first.
void replace_keeping_mode(int dir, const std::string& name, const files::Anchored& at) {
  struct stat st;
  if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw Error::system(errno, at.name);
  if (::fchmodat(dir, name.c_str(), st.st_mode & 07777, 0) != 0) throw Error::system(errno, name);
  if (::renameat(dir, name.c_str(), at.folder.get(), at.name.c_str()) != 0)
    throw Error::system(errno, at.name);
}

struct Job {
  EditPlan plan;
  history::Target target;
  common::UniqueFd source;                // the edited file as the edit found it
  std::optional<handoff::RunFolder> run;  // where ffmpeg reads it and writes its output
  uint64_t stamp;
  std::string op;
};

/// The edit itself; returns the success message or throws the outcome's error. ffmpeg's output,
/// whole or partial, goes with the run folder unless it was published.
std::string run_edit(const Job& job) {
  common::ProcessResult result;
  common::ProcessCommand command("ffmpeg", job.plan.arguments);
  command.keep_fds = job.plan.keep_fds;
  try {
    result = common::run_process(command);
  } catch (const Error&) {
    throw Error("ffmpeg is not installed");
  }
  if (result.code != 0) {
    const std::string text = common::utf8_lossy(result.err);
    std::vector<std::string_view> err = lines(text);
    std::string tail;
    for (size_t i = err.size(), taken = 0; i-- > 0 && taken < 3; ++taken)
      tail += (taken ? " | " : "") + std::string(err[i]);
    throw Error("ffmpeg failed: " + tail);
  }
  const history::Target& t = job.target;
  const std::string output = job.plan.output.filename().native();
  if (!job.plan.replace) return "saved " + publish_audio(job.run->fd(), output, t.at);
  try {
    keep_copy(job.source.get(), t.folder_fd.get(), t.key, job.stamp, "");
  } catch (const Error& e) {
    throw Error("could not keep the previous version", e);
  }
  try {
    replace_keeping_mode(job.run->fd(), output, t.at);
  } catch (const Error& e) {
    throw Error("could not replace the file", e);
  }
  return "done";
}

void edit_thread(Job& job) {
  std::string state = "done";
  std::string message;
  try {
    message = run_edit(job);
  } catch (const Error& e) {
    state = "error";
    message = e.message();
  } catch (const std::exception& e) {
    state = "error";
    message = e.what();
  }
  job.run.reset();  // gone before the final status says the edit ended
  write_status(job.target.folder_fd.get(), job.target.key, state, job.op, message);
}

json undo(const history::Target& t, EditLock) {
  std::vector<history::Copy> list = history::copies_in(t.folder_fd.get(), t.folder, t.key);
  if (list.empty()) throw Error("nothing to undo");
  keep_copy(open_file(t).get(), t.folder_fd.get(), t.key, now_ms(), ".undone");
  try {
    replace_keeping_mode(t.folder_fd.get(), list.back().path.filename().native(), t.at);
  } catch (const Error& e) {
    throw Error("could not restore the previous version", e);
  }
  write_status(t.folder_fd.get(), t.key, "done", "undo", "previous version restored");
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
  EditLock lock(t.folder_fd.get(), t.key);
  if (op == "undo") return undo(t, std::move(lock));

  // ffprobe and ffmpeg get the file held open and a private folder beside it for their output,
  // never a workspace path that a link could redirect.
  common::UniqueFd source = open_file(t);
  handoff::RunFolder run = handoff::RunFolder::inside(t.at.folder.get(), "edit");
  const std::string input = run.link_to_descriptor("in." + edit_extension(t.file), source.get());
  EditPlan p = plan(root, t.file, op, body, Io{input, run.path(), {source.get(), run.fd()}});
  // The copy is stamped with the moment of the request, after every copy this file already has,
  // so that undo, which takes the greatest stamp, meets the versions newest first.
  uint64_t stamp = now_ms();
  std::vector<history::Copy> existing = history::copies_in(t.folder_fd.get(), t.folder, t.key);
  if (!existing.empty() && existing.back().stamp >= stamp)
    stamp = static_cast<uint64_t>(existing.back().stamp) + 1;
  write_status(t.folder_fd.get(), t.key, "running", op, "ffmpeg is working");
  auto job =
      std::make_shared<Job>(Job{std::move(p), std::move(t), std::move(source), std::move(run), stamp, op});
  try {
    // The lock goes with the thread, after the final status is written.
    std::thread([job, lock = std::move(lock)] { edit_thread(*job); }).detach();
  } catch (const std::system_error& e) {
    job->run.reset();
    write_status(job->target.folder_fd.get(), job->target.key, "error", op, "could not start the edit");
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
  common::UniqueFd folder = history_dir(root);
  try {
    return common::parse_json(common::read_file_at(folder.get(), status_file(history::key_for(root, file))));
  } catch (const Error&) {
    return json{{"state", "idle"}};
  }
}

}  // namespace

common::UniqueFd history_dir(const fs::path& root) { return history::open_folder(root); }

RouteOutcome handle(const fs::path& root, std::string_view method, std::string_view path, const json& body) {
  std::string_view route = path.substr(0, path.find('?'));
  if (method == "POST" && route == "/api/files/video/edit") return edit(root, body);
  if (method == "GET" && route == "/api/files/video/status") return status_route(root, path);
  return std::nullopt;
}

EditPlan plan(const fs::path& root, const fs::path& target, std::string_view op, const json& body,
              const std::optional<Io>& io) {
  const std::string input = io ? io->input : common::utf8_lossy(target.native());
  const std::string extension = edit_extension(target);
  static std::atomic<uint64_t> serial{0};
  EditPlan p;
  // Unique per edit: two edits in one folder never write the same temporary file.
  p.output = io ? io->output_folder / ("out." + extension)
                : target.parent_path() / fmt::format(".edit-{}-{}.{}", ::getpid(), ++serial, extension);
  if (io) p.keep_fds = io->keep_fds;

  const std::string enc = encoder();
  const bool sound = has_sound(input, p.keep_fds);
  const bool picture = has_picture(input, p.keep_fds);
  if (!picture && !sound) throw Error("this file has no sound or picture");
  if (!picture && op != "trim" && op != "cut" && op != "speed") throw Error("this works on videos only");

  std::string s, e;
  if (op == "trim" || op == "cut") {
    double start = number(body, "start");
    double end = number(body, "end");
    if (end <= start) throw Error("end must be after start");
    std::optional<double> length = duration(io ? fs::path(input) : target, p.keep_fds);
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
    // Through `io` the sound is named when it is published, beside the file and so inside.
    p.output = io ? io->output_folder / "out.mp3" : audio_output(target);
    if (!inside(root, io ? target : p.output)) throw Error("output outside workspace");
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

std::optional<double> duration(const fs::path& file, const std::vector<int>& keep_fds) {
  std::string out = probe("ffprobe",
                          {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                           common::utf8_lossy(file.native())},
                          keep_fds);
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

std::string status_file(std::string_view key) { return std::string(key) + ".status.json"; }

void write_status(int folder, std::string_view key, std::string_view state, std::string_view op,
                  std::string_view message) {
  try {
    std::string text =
        common::json_text(json{{"at_ms", now_ms()}, {"message", message}, {"op", op}, {"state", state}});
    // Removed when it is not renamed away, whatever failed.
    common::StagedFile temp(folder, ".status-" + common::uuid_v4() + ".tmp", text, 0644);
    temp.rename_at(folder, status_file(key));
  } catch (const std::exception&) {
    // A status that cannot be written leaves the previous one; the caller carries on.
  }
}

}  // namespace companion::video
