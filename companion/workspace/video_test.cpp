/*
 * Tests the video edit and status routes, the planner and its helpers, mostly against shell-script
 * fakes of ffprobe and ffmpeg put first on PATH, and finally against the real programs. The
 * Workspace fixture calls handle() with a workspace root and turns each reply or thrown error into
 * a string, so a test compares text only. The fake ffmpeg waits while a "hold" file exists, which
 * lets a test catch an edit in its running state. The race tests swap a folder for a link many
 * times during edits and then check that nothing outside the workspace was read or written.
 */
#include "companion/workspace/video.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "companion/testing/link_flipper.h"
#include "companion/workspace/history.h"

namespace companion::video {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

// Writes the script and gives the owner execute permission; without it a PATH lookup would find
// the file but could not run it.
void write_program(const fs::path& path, const std::string& script) {
  write_text(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Stand-ins for ffmpeg and ffprobe where the exact argument list is the point. ffprobe answers
// from FAKE_SOUND, FAKE_PICTURE and FAKE_DURATION, ffmpeg lists FAKE_ENCODERS. An edit waits while the
// workspace holds "hold", fails with three lines on standard error when FAKE_FAIL is set, and otherwise
// writes "edited" to its output.
constexpr const char* kFakeProbe = R"sh(#!/bin/sh
case "$*" in
  *"-select_streams a"*) printf '%b' "$FAKE_SOUND" ;;
  *"-select_streams v"*) printf '%b' "$FAKE_PICTURE" ;;
  *format=duration*) printf '%b' "$FAKE_DURATION" ;;
esac
)sh";
// "$2" is checked because the encoder listing puts "-encoders" second. The empty for loop leaves
// $last set to the final argument, which is the output path, since the plan puts the output last.
// '%b' turns the "\n" in the FAKE_ variables into real newlines. A failing run still writes
// "partial" to the output, so the test can check that a failed edit's output is removed.
constexpr const char* kFakeFfmpeg = R"sh(#!/bin/sh
if [ "$2" = "-encoders" ]; then printf '%b' "$FAKE_ENCODERS"; exit 0; fi
for last; do :; done
while [ -e "$FAKE_HOLD" ]; do sleep 0.02; done
if [ -n "$FAKE_FAIL" ]; then printf 'A\r\nB\nC\n' >&2; echo partial > "$last"; exit 1; fi
printf edited > "$last"
)sh";

/// A workspace and the two routes, called as the router calls them.
class Workspace : public ::testing::Test {
 protected:
  // dir_ holds the workspace and, in the tests that use them, the fake programs and an "outside"
  // folder that plays the place a redirected edit would reach.
  Workspace() { fs::create_directories(ws()); }
  fs::path ws() const { return dir_ / "ws"; }
  // The same path that history_dir creates under the root, so tests can inspect copies and status
  // files directly.
  fs::path history() const { return ws() / "inbox/.history"; }

  // A RouteOutcome with no value means the route does not handle this request; that becomes "not
  // mine". A thrown error replaces the reply with its message, so refusals and successes compare
  // the same way.
  std::string call(std::string_view method, std::string_view path, const json& body = nullptr) {
    std::string out;
    std::string message = message_of([&] {
      auto value = handle(ws(), method, path, body);
      out = value ? common::json_text(*value) : "not mine";
    });
    return message == "(no error)" ? out : message;
  }
  std::string edit(const json& body) { return call("POST", "/api/files/video/edit", body); }
  // The relative path goes into the query as it is, so tests only pass names that need no
  // escaping.
  json status(const std::string& rel) {
    return common::parse_json(call("GET", "/api/files/video/status?path=" + rel));
  }
  // Polls until the edit leaves "running"; a test that fails here has found a lost status.
  json finished(const std::string& rel) {
    // Polls the status route for up to 60 seconds. On a timeout the last status read is still
    // returned, and the failure is recorded with the path.
    json s;
    EXPECT_TRUE(common::test::wait_until(
        [&] {
          s = status(rel);
          return s["state"] != "running";
        },
        std::chrono::seconds(60)))
        << rel;
    return s;
  }

  TempDir dir_;
};

class VideoTest : public Workspace {
 protected:
  // The fake bin folder comes first so its ffmpeg and ffprobe win. /usr/bin and /bin stay so the
  // scripts can still find sleep and cat. FAKE_HOLD names ws()/hold, which a test creates to keep
  // ffmpeg waiting.
  VideoTest()
      : path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()),
        hold_("FAKE_HOLD", (ws() / "hold").c_str()) {
    // Both fakes go into every VideoTest; a test that needs other behaviour writes over one of
    // them.
    write_program(dir_ / "bin/ffprobe", kFakeProbe);
    write_program(dir_ / "bin/ffmpeg", kFakeFfmpeg);
  }

  ScopedEnv path_, hold_;
};

// Factors above 2 take off stages of 2.0 and factors below 0.5 take off stages of 0.5, each
// printed with one decimal; the rest is printed with four. For example 3 gives 2.0 and then 3/2 =
// 1.5, and 0.3 gives 0.5 and then 0.3/0.5 = 0.6. A rest of exactly 2 or 0.5, as with 4 or 0.25, is
// kept as the last stage rather than split again.
TEST(VideoFilters, AtempoChain) {
  struct Case {
    double factor;
    const char* expected;
  } cases[] = {
      {1.5, "atempo=1.5000"},
      {3, "atempo=2.0,atempo=1.5000"},
      {4, "atempo=2.0,atempo=2.0000"},
      {2, "atempo=2.0000"},
      {0.5, "atempo=0.5000"},
      {0.3, "atempo=0.5,atempo=0.6000"},
      {0.25, "atempo=0.5,atempo=0.5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(atempo_chain(c.factor), c.expected) << c.factor;
}

// The extensions are already lower case here. The empty extension falls back to the same aac
// arguments as m4a.
TEST(VideoFilters, AudioCodecByExtension) {
  struct Case {
    const char* ext;
    std::vector<std::string> expected;
  } cases[] = {
      {"mp3", {"-c:a", "libmp3lame", "-q:a", "2"}},
      {"wav", {"-c:a", "pcm_s16le"}},
      {"ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"oga", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"flac", {"-c:a", "flac"}},
      {"opus", {"-c:a", "libopus", "-b:a", "128k"}},
      {"webm", {"-c:a", "libopus", "-b:a", "128k"}},
      {"m4a", {"-c:a", "aac", "-b:a", "192k"}},
      {"", {"-c:a", "aac", "-b:a", "192k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_codec(c.ext), c.expected) << c.ext;
}

// For each case the fake probes answer from the sound, picture and duration columns, then the
// plan's middle arguments, or the refusal it throws, is compared. The cases show that a video with
// sound adds audio codec arguments, that a sound-only file gets -vn and a codec chosen by its
// extension (so "take.WAV" gets pcm_s16le), and that an end past the length is accepted because
// only the start is checked. A start given as a string counts as missing, and degrees given as
// 90.0 are refused.
TEST_F(VideoTest, PlanArgumentsAndRefusals) {
  // An encoder listing that holds both libx264 and mpeg4, so the planner should pick libx264.
  constexpr const char* kX264 = " V....D libx264              libx264 H.264\n V.S... mpeg4   MPEG-4 part 2\n";
  // The video arguments expected whenever the picture is encoded again with libx264.
  const std::string v264 = "-c:v libx264 -b:v 4M -pix_fmt yuv420p";
  struct Case {
    const char* file;
    const char* encoders;
    const char* sound;    // the sound probe's output
    const char* picture;  // the picture probe's output
    const char* duration;
    json body;
    // The planner's fixed arguments are "-hide_banner -y -i <input>" at the start and the output
    // at the end; only what lies between them is compared here.
    std::string expected;  // arguments between the input and the output, or the refusal
  } cases[] = {
      {"song.mp3",
       "",
       "0\n",
       "",
       "3.0",
       {{"op", "speed"}, {"factor", 2}},
       "-filter:a atempo=2.0000 -vn -c:a libmp3lame -q:a 2"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3.0",
       {{"op", "trim"}, {"start", 1}, {"end", 2.5}},
       "-ss 1.000 -to 2.500 " + v264 + " -c:a aac"},
      {"clip.mp4",
       kX264,
       "",
       "0,0\n",
       "3.0",
       {{"op", "trim"}, {"start", 0}, {"end", 12.5}},
       "-ss 0.000 -to 12.500 " + v264},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3.0",
       {{"op", "cut"}, {"start", 1}, {"end", 2}},
       "-vf select='not(between(t,1.000,2.000))',setpts=N/FRAME_RATE/TB "
       "-af aselect='not(between(t,1.000,2.000))',asetpts=N/SR/TB -c:a aac " +
           v264},
      {"clip.mov", kX264, "1\n", "0,0\n", "", {{"op", "mute"}}, "-c:v copy -an"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 90}},
       "-vf transpose=1 " + v264 + " -c:a copy"},
      {"clip.mp4",
       kX264,
       "",
       "0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 180}},
       "-vf transpose=1,transpose=1 " + v264},
      {"clip.mp4", kX264, "", "0,0\n", "", {{"op", "rotate"}, {"degrees", 270}}, "-vf transpose=2 " + v264},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "speed"}, {"factor", 3}},
       "-filter:v setpts=PTS/3.0000 -filter:a atempo=2.0,atempo=1.5000 -c:a aac " + v264},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "speed"}, {"factor", 0.25}},
       "-filter:v setpts=PTS/0.2500 -filter:a atempo=0.5,atempo=0.5000 -c:a aac " + v264},
      {"clip.mp4", kX264, "1\n", "0,0\n", "", {{"op", "audio"}}, "-vn -c:a libmp3lame -q:a 2"},
      {"take.WAV",
       "",
       "0\n",
       "",
       "",
       {{"op", "cut"}, {"start", 1}, {"end", 2}},
       "-af aselect='not(between(t,1.000,2.000))',asetpts=N/SR/TB -vn -c:a pcm_s16le"},
      // Encoders: the first of libx264 and libopenh264 listed as a whole word, else mpeg4.
      {"clip.mp4",
       " V..... libopenh264 OpenH264\n",
       "",
       "0\n0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 90}},
       "-vf transpose=1 -c:v libopenh264 -b:v 4M -pix_fmt yuv420p"},
      {"clip.mp4",
       " V..... libx264rgb RGB\n",
       "",
       "0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 90}},
       "-vf transpose=1 -c:v mpeg4 -b:v 4M -pix_fmt yuv420p"},
      // An unknown length skips the start test.
      {"clip.mp4",
       kX264,
       "",
       "0,0\n",
       "N/A\n",
       {{"op", "trim"}, {"start", 50}, {"end", 60}},
       "-ss 50.000 -to 60.000 " + v264},
      // A music file's cover art is no picture.
      {"song.m4a",
       "",
       "0\n",
       "1,1\n",
       "",
       {{"op", "trim"}, {"start", 0}, {"end", 1}},
       "-ss 0.000 -to 1.000 -vn -c:a aac -b:a 192k"},
      {"song.m4a", "", "0\n", "1,1\n", "", {{"op", "rotate"}, {"degrees", 90}}, "this works on videos only"},
      {"song.mp3", "", "0\n", "", "", {{"op", "mute"}}, "this works on videos only"},
      {"song.mp3", "", "0\n", "", "", {{"op", "audio"}}, "this works on videos only"},
      {"blank.mp4",
       kX264,
       "",
       "",
       "",
       {{"op", "trim"}, {"start", 0}, {"end", 1}},
       "this file has no sound or picture"},
      {"clip.mp4", kX264, "", "0,0\n", "", {{"op", "audio"}}, "this video has no sound"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3",
       {{"op", "trim"}, {"start", "1"}, {"end", 2}},
       "start required"},
      {"clip.mp4", kX264, "1\n", "0,0\n", "3", {{"op", "trim"}, {"start", 1}}, "end required"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3",
       {{"op", "trim"}, {"start", -1}, {"end", 2}},
       "start must be a positive number"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3",
       {{"op", "trim"}, {"start", 5}, {"end", 5}},
       "end must be after start"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "3.0",
       {{"op", "cut"}, {"start", 3}, {"end", 4}},
       "start is after the end of the video"},
      {"song.mp3",
       "",
       "0\n",
       "",
       "3.0",
       {{"op", "trim"}, {"start", 3.5}, {"end", 4}},
       "start is after the end of the recording"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "speed"}, {"factor", 0.24}},
       "speed must be between 0.25 and 4"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "speed"}, {"factor", 4.01}},
       "speed must be between 0.25 and 4"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "speed"}, {"factor", -2}},
       "factor must be a positive number"},
      {"clip.mp4", kX264, "1\n", "0,0\n", "", {{"op", "speed"}}, "factor required"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 90.0}},
       "degrees must be 90, 180 or 270"},
      {"clip.mp4",
       kX264,
       "1\n",
       "0,0\n",
       "",
       {{"op", "rotate"}, {"degrees", 45}},
       "degrees must be 90, 180 or 270"},
      {"clip.mp4", kX264, "1\n", "0,0\n", "", {{"op", "rotate"}}, "degrees must be 90, 180 or 270"},
  };
  // A replacing edit writes to ".edit-<number>-<number>.<extension>" in the edited file's folder.
  // The captured extension is compared with the input's extension in lower case.
  const std::regex temp_output(R"(.*/\.edit-[0-9]+-[0-9]+\.([a-z0-9]+))");
  for (const auto& c : cases) {
    const fs::path file = ws() / c.file;
    // Every case writes its file again, so a later case never depends on what an earlier one left.
    write_text(file, "media");
    // These variables exist only for this case, so each case's fake answers hold for its own plan
    // alone.
    ScopedEnv encoders("FAKE_ENCODERS", c.encoders), sound("FAKE_SOUND", c.sound),
        picture("FAKE_PICTURE", c.picture), length("FAKE_DURATION", c.duration);
    std::string got;
    EditPlan p;
    // plan() throws the refusal text; message_of catches it so the loop can compare it and go on
    // to the next case.
    std::string message = message_of([&] { p = plan(ws(), file, c.body["op"].get<std::string>(), c.body); });
    if (message != "(no error)") {
      EXPECT_EQ(message, c.expected) << c.file << " " << c.body;
      continue;
    }
    // At least the four fixed arguments and the output, so the indexing below stays in range.
    ASSERT_GE(p.arguments.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(p.arguments.begin(), p.arguments.begin() + 4),
              (std::vector<std::string>{"-hide_banner", "-y", "-i", file.string()}));
    EXPECT_EQ(p.arguments.back(), p.output.string());
    // Joins the arguments after the input and before the output with single spaces, the same form
    // as the expected strings.
    for (size_t i = 4; i + 1 < p.arguments.size(); ++i) got += (got.empty() ? "" : " ") + p.arguments[i];
    EXPECT_EQ(got, c.expected) << c.file << " " << c.body;
    // Only the audio case makes a new file that stays: it is named after the video with ".mp3" and
    // replaces nothing.
    if (c.body["op"] == "audio") {
      EXPECT_EQ(p.output, ws() / "clip.mp3");
      EXPECT_FALSE(p.replace);
    } else {
      std::smatch m;
      std::string out = p.output.string();
      ASSERT_TRUE(std::regex_match(out, m, temp_output)) << out;
      EXPECT_EQ(p.output.parent_path(), ws());
      // substr(1) drops the dot, and lower-casing makes "take.WAV" expect "wav".
      std::string ext = fs::path(c.file).extension().string().substr(1);
      for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(m[1], ext);
      EXPECT_TRUE(p.replace);
    }
  }
}

// Two plans made in the same folder, at nearly the same moment, must get different temporary
// outputs, or one edit could overwrite the other's output.
TEST_F(VideoTest, TwoEditsInOneFolderNeverShareAnOutput) {
  // FAKE_DURATION is not set, so the probes report no length; mute does not need one.
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0");
  write_text(ws() / "a.mp4", "a");
  write_text(ws() / "b.mp4", "b");
  json body = {{"op", "mute"}};
  EXPECT_NE(plan(ws(), ws() / "a.mp4", "mute", body).output, plan(ws(), ws() / "b.mp4", "mute", body).output);
}

// Covers requests with the wrong method, missing fields, a case-sensitive op name ("Trim"), a
// folder, a path that leaves the workspace, an undo with no copies, and the status of a file that
// was never edited, which is reported as idle.
TEST_F(VideoTest, RouteRefusals) {
  write_text(ws() / "clip.mp4", "media");
  fs::create_directories(ws() / "folder");
  struct Case {
    const char* method;
    const char* path;
    json body;
    const char* expected;
  } cases[] = {
      {"GET", "/api/files/video/edit", json::object(), "not mine"},
      {"POST", "/api/files/video/status", json::object(), "not mine"},
      {"POST", "/api/files/video/edit", json{{"op", "trim"}}, "path required"},
      {"POST", "/api/files/video/edit", json{{"path", "clip.mp4"}}, "op required"},
      {"POST", "/api/files/video/edit", json{{"path", "clip.mp4"}, {"op", "Trim"}},
       "unknown video operation"},
      {"POST", "/api/files/video/edit", json{{"path", "folder"}, {"op", "trim"}}, "not a file"},
      {"POST", "/api/files/video/edit", json{{"path", "../x.mp4"}, {"op", "trim"}},
       "Path is outside this workspace."},
      {"POST", "/api/files/video/edit", json{{"path", "clip.mp4"}, {"op", "undo"}}, "nothing to undo"},
      {"GET", "/api/files/video/status", nullptr, "path required"},
      {"GET", "/api/files/video/status?path=gone.mp4", nullptr, "File does not exist."},
      {"GET", "/api/files/video/status?path=clip.mp4", nullptr, R"({"state":"idle"})"},
  };
  // Each reply is compared as text: JSON for a success, the error message for a refusal.
  for (const auto& c : cases)
    EXPECT_EQ(call(c.method, c.path, c.body), c.expected) << c.path << " " << c.body;
  // A refused request writes no status.
  EXPECT_FALSE(fs::exists(history() / "clip.mp4.status.json"));
}

// The hold file keeps the fake ffmpeg waiting, so the edit is still running while the second edit
// and the undo are tried. Both are turned away by the lock that the first edit holds.
TEST_F(VideoTest, SecondEditIsRefusedWhileOneRuns) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0"), length("FAKE_DURATION", "3");
  write_text(ws() / "clip.mp4", "original");
  ::chmod((ws() / "clip.mp4").c_str(), 0640);
  write_text(ws() / "hold", "");
  const json trim = {{"path", "clip.mp4"}, {"op", "trim"}, {"start", 0}, {"end", 1}};
  // The reply comes back before ffmpeg ends: the edit runs on its own thread and the reply only
  // says it started.
  EXPECT_EQ(edit(trim), R"({"op":"trim","state":"running"})");
  json running = status("clip.mp4");
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["message"], "ffmpeg is working");
  EXPECT_EQ(running["op"], "trim");
  EXPECT_TRUE(running["at_ms"].is_number_unsigned());
  // The undo is refused with the same text as an edit, so an undo also needs the lock and cannot
  // run in the middle of an edit.
  EXPECT_EQ(edit(trim), "another edit of this file is still running");
  EXPECT_EQ(edit(json{{"path", "clip.mp4"}, {"op", "undo"}}), "another edit of this file is still running");

  // Removing the hold file lets the fake ffmpeg write "edited" and exit, after which the edit
  // replaces the file.
  fs::remove(ws() / "hold");
  json done = finished("clip.mp4");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["message"], "done");
  EXPECT_EQ(common::read_file(ws() / "clip.mp4"), "edited");
  struct stat st;
  ASSERT_EQ(::stat((ws() / "clip.mp4").c_str(), &st), 0);
  // The replacement keeps the 0640 mode set before the edit, not the mode of ffmpeg's output file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The status file holds exactly the four members, compact and in key order.
  std::string text = common::read_file(history() / "clip.mp4.status.json");
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\{"at_ms":[0-9]+,"message":"done","op":"trim","state":"done"\})")))
      << text;
  // Nothing but the edited file, its copy, the status and the lock remain.
  EXPECT_EQ(test::names_in(ws()), (std::vector<std::string>{"clip.mp4", "inbox"}));
}

// A "running" status written by hand, with no process holding the lock, must not block a new edit:
// the lock decides, not the status.
TEST_F(VideoTest, RunningStatusOfAGoneProcessDoesNotBlock) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0");
  write_text(ws() / "clip.mp4", "original");
  // history_dir creates the history folder, which does not exist yet in this test.
  write_status(history_dir(ws()).get(), "clip.mp4", "running", "mute", "ffmpeg is working");
  EXPECT_EQ(edit(json{{"path", "clip.mp4"}, {"op", "mute"}}), R"({"op":"mute","state":"running"})");
  EXPECT_EQ(finished("clip.mp4")["state"], "done");
}

// FAKE_FAIL makes the fake print "A\r\nB\nC\n" to standard error and exit with status 1. The
// expected message joins the lines last to first with " | ", and the carriage return after A is
// not part of it.
TEST_F(VideoTest, FailedEditReportsTheLastLinesAndLeavesTheFile) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0"), fail("FAKE_FAIL", "1");
  write_text(ws() / "clip.mp4", "original");
  EXPECT_EQ(edit(json{{"path", "clip.mp4"}, {"op", "mute"}}), R"({"op":"mute","state":"running"})");
  json s = finished("clip.mp4");
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["message"], "ffmpeg failed: C | B | A");
  // On failure the edited file keeps its bytes, because only a successful output takes its place.
  EXPECT_EQ(common::read_file(ws() / "clip.mp4"), "original");
  // No previous-version copy was kept and ffmpeg's partial output is gone.
  EXPECT_TRUE(history::copies(history(), "clip.mp4").empty());
  for (const auto& e : fs::directory_iterator(ws()))
    EXPECT_EQ(e.path().filename().string().find(".edit-"), std::string::npos) << e.path();
}

TEST_F(VideoTest, AFolderSwappedForALinkNeverRedirectsWhatAnEditReadsOrWrites) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0");
  // This ffmpeg copies its input to its output, so whatever it read ends up in the workspace.
  write_program(dir_ / "bin/ffmpeg",
                "#!/bin/sh\nif [ \"$2\" = -encoders ]; then exit 0; fi\nfor last; do :; done\ncat \"$4\" > "
                "\"$last\"\n");
  // The outside clip holds "secret", so any read that goes through the link leaves that word in a
  // workspace file.
  write_text(dir_ / "outside/clip.mp4", "secret");
  write_text(ws() / "sub/clip.mp4", "inside");
  // The link target is relative to ws(), so it points at dir_/outside.
  fs::create_directory_symlink("../outside", ws() / ".flip");
  // The history key stands for the "/" in "sub/clip.mp4" as "%2F". The status file stays in
  // inbox/.history, which the flipping does not touch.
  const fs::path status_file = history() / "sub%2Fclip.mp4.status.json";
  {
    // While this block runs, the flipper swaps the names "sub" and ".flip", so "sub" is sometimes
    // the real folder and sometimes the link to outside.
    test::LinkFlipper flipper(ws() / "sub", ws() / ".flip");
    int i = 0;
    // Only attempts that return true are counted. A request refused because "sub" was a link when
    // it arrived returns false, and the check below needs at least one edit to have started.
    size_t edits = test::attempts_through(200, [&] {
      // Alternating mute and audio races both kinds of output: a temporary that replaces the file,
      // and a new sound file that stays.
      const char* op = i++ % 2 == 0 ? "mute" : "audio";
      if (edit(json{{"path", "sub/clip.mp4"}, {"op", op}}).find("running") == std::string::npos) return false;
      // The status file lies outside the swapped folder; read it directly.
      EXPECT_TRUE(common::test::wait_until(
          [&] { return common::parse_json(common::read_file(status_file))["state"] != "running"; },
          std::chrono::seconds(30)));
      return true;
    });
    EXPECT_GT(edits, 0u);
  }
  // Outside still holds only its clip and its bytes are unchanged, so no edit wrote there; the
  // next check shows nothing was read from there either.
  EXPECT_EQ(test::names_in(dir_ / "outside"), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(common::read_file(dir_ / "outside/clip.mp4"), "secret");
  EXPECT_EQ(test::files_holding(ws(), "secret"), std::vector<std::string>{});
}

TEST_F(VideoTest, AnInboxSwappedForALinkNeverRedirectsTheLockStatusOrCopiesOfAnEdit) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0");
  write_text(ws() / "clip.mp4", "original");
  // A history folder outside, where anything that followed the link would land.
  fs::create_directories(dir_ / "outside/.history");
  fs::create_directory_symlink("../outside", ws() / ".flip");
  // The history folder itself, held open: it keeps its files while its name flips.
  common::UniqueFd history_folder = history_dir(ws());
  // A missing or unreadable status file counts as idle, as the status route reports a file with no
  // status.
  auto state = [&] {
    try {
      return common::parse_json(common::read_file_at(history_folder.get(), "clip.mp4.status.json"));
    } catch (const common::Error&) {
      return json{{"state", "idle"}};
    }
  };
  // A refusal is allowed only for these three reasons: the inbox was a link when the request came,
  // an earlier edit still held the lock, or an undo found no copy because no mute had run since
  // the last undo.
  const std::vector<std::string> refusals = {"history folder is a link; refusing",
                                             "another edit of this file is still running", "nothing to undo"};
  {
    test::LinkFlipper flipper(ws() / "inbox", ws() / ".flip");
    int i = 0;
    size_t through = test::attempts_through(240, [&] {
      // Alternating mute and undo makes each undo use the copy that the mute before it kept.
      const char* op = i++ % 2 == 0 ? "mute" : "undo";
      const std::string reply = edit(json{{"path", "clip.mp4"}, {"op", op}});
      // A reply with no "state" member is an error text rather than a started edit.
      if (reply.find("\"state\":") == std::string::npos) {
        EXPECT_NE(std::find(refusals.begin(), refusals.end(), reply), refusals.end()) << reply;
        return false;
      }
      json s;
      EXPECT_TRUE(common::test::wait_until(
          [&] {
            s = state();
            return s["state"] != "running";
          },
          std::chrono::seconds(30)));
      // Every edit that was taken up ends "done" in the folder, never idle or lost.
      EXPECT_EQ(s["state"], "done") << op << " " << s;
      EXPECT_EQ(s["op"], op) << s;
      return true;
    });
    EXPECT_GT(through, 0u);
  }
  // The flips may have ended with the folder under the other name.
  if (fs::is_symlink(ws() / "inbox")) {
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, (ws() / "inbox").c_str(), AT_FDCWD, (ws() / ".flip").c_str(), RENAME_EXCHANGE),
        0);
  }
  // The outside history folder is still empty, so no lock, status, copy or temporary went through
  // the link.
  EXPECT_EQ(test::names_in(dir_ / "outside"), std::vector<std::string>{".history"});
  EXPECT_EQ(test::names_in(dir_ / "outside/.history"), std::vector<std::string>{});
  // No status temporary or run folder was left behind.
  for (const auto& entry : fs::recursive_directory_iterator(ws())) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.starts_with(".status-") || name.starts_with(".edit-") || name.ends_with(".tmp"))
        << entry.path();
  }
  // With the names put back, the route finds the last status the edits wrote.
  EXPECT_EQ(status("clip.mp4")["state"], "done");
}

// Only "<key>.<number>" entries count as this file's copies. ".bak" is not a number, ".undone"
// marks a copy already used, the "docs%2F" entry belongs to another key, and the status file is
// not a copy.
TEST_F(VideoTest, UndoRestoresOnlyThisFilesCopiesNewestFirst) {
  write_text(ws() / "clip.mp4", "v3");
  ::chmod((ws() / "clip.mp4").c_str(), 0600);
  struct {
    const char* name;
    const char* content;
  } entries[] = {
      {"clip.mp4.100", "v1"},
      {"clip.mp4.200", "v2"},
      {"clip.mp4.bak", "another file's snapshot"},
      {"clip.mp4.900.undone", "gone"},
      {"docs%2Fclip.mp4.999", "nested"},
      {"clip.mp4.status.json", "{}"},
  };
  // Writing these files creates the history folder itself, since nothing has been edited yet.
  for (const auto& e : entries) write_text(history() / e.name, e.content);
  const json undo = {{"path", "clip.mp4"}, {"op", "undo"}};
  // An undo finishes before it replies, so its reply is already "done" rather than "running".
  const char* kDone = R"({"op":"undo","state":"done"})";

  EXPECT_EQ(edit(undo), kDone);
  // The newest copy, stamp 200, is restored first.
  EXPECT_EQ(common::read_file(ws() / "clip.mp4"), "v2");
  struct stat st;
  ASSERT_EQ(::stat((ws() / "clip.mp4").c_str(), &st), 0);
  // The restored file keeps the 0600 mode of the file it replaced.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  json s = status("clip.mp4");
  EXPECT_EQ(s["message"], "previous version restored");
  EXPECT_EQ(s["op"], "undo");
  EXPECT_EQ(s["state"], "done");

  EXPECT_EQ(edit(undo), kDone);
  EXPECT_EQ(common::read_file(ws() / "clip.mp4"), "v1");
  // Once copies 200 and 100 are used, only ".undone" entries remain, so nothing is left to undo
  // and the file stays at v1.
  EXPECT_EQ(edit(undo), "nothing to undo");
  EXPECT_EQ(common::read_file(ws() / "clip.mp4"), "v1");
  EXPECT_EQ(common::read_file(history() / "clip.mp4.bak"), "another file's snapshot");
  EXPECT_EQ(common::read_file(history() / "docs%2Fclip.mp4.999"), "nested");

  // Each undo kept the version it replaced, and no undo offers those again.
  std::vector<std::string> undone;
  for (const auto& e : fs::directory_iterator(history())) {
    std::string name = e.path().filename().string();
    // The length check keeps substr in range for names shorter than the suffix.
    if (name.size() > 7 && name.substr(name.size() - 7) == ".undone")
      undone.push_back(common::read_file(e.path()));
  }
  // The folder lists entries in no fixed order, so the contents are sorted before comparing.
  // "gone" was there before the test, v3 was kept by the first undo and v2 by the second.
  std::sort(undone.begin(), undone.end());
  EXPECT_EQ(undone, (std::vector<std::string>{"gone", "v2", "v3"}));
}

}  // namespace
}  // namespace companion::video

namespace companion::video {
namespace {

// Editing "docs/clip.mp4" uses the key "docs%2Fclip.mp4" for its status and its copy. The
// top-level file of the same name has no status and nothing to undo.
TEST_F(VideoTest, StatusAndCopiesFollowTheHistoryKey) {
  ScopedEnv sound("FAKE_SOUND", "1"), picture("FAKE_PICTURE", "0,0");
  write_text(ws() / "docs/clip.mp4", "nested");
  write_text(ws() / "clip.mp4", "top");
  EXPECT_EQ(edit(json{{"path", "docs/clip.mp4"}, {"op", "mute"}}), R"({"op":"mute","state":"running"})");
  EXPECT_EQ(finished("docs/clip.mp4")["state"], "done");
  EXPECT_TRUE(fs::exists(history() / "docs%2Fclip.mp4.status.json"));
  ASSERT_EQ(history::copies(history(), "docs%2Fclip.mp4").size(), 1u);
  // The copy holds the version from before the mute, which is the file's original bytes.
  EXPECT_EQ(common::read_file(history::copies(history(), "docs%2Fclip.mp4")[0].path), "nested");
  EXPECT_EQ(status("clip.mp4"), json({{"state", "idle"}}));
  EXPECT_EQ(edit(json{{"path", "clip.mp4"}, {"op", "undo"}}), "nothing to undo");
}

// Real ffmpeg and ffprobe on clips made here from lavfi's test sources.
class SlowVideoEdits : public Workspace {
 protected:
  // Prepends quiet output and overwrite. The ASSERT fails the test but returns only from this
  // helper, so the caller goes on.
  static void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    auto r = common::run_process(common::ProcessCommand("ffmpeg", std::move(args)));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Makes a 2-second 160x120 clip at 10 frames per second with a sine tone. faststart puts the
  // stream headers at the front, which DamagedInputLeavesTheOriginal relies on.
  void make_clip(const std::string& name) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-shortest", "-c:v", "libx264", "-c:a", "aac", "-movflags",
            "+faststart", (ws() / name).string()});
  }
  // "video,W,H" and "audio" lines, one per stream.
  std::string streams(const std::string& rel) {
    auto r = common::run_process(
        common::ProcessCommand("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height",
                                           "-of", "csv=p=0", (ws() / rel).string()}));
    std::string out;
    for (char c : r.out) out += c == '\n' ? ' ' : c;
    return out;
  }
  void run(const json& body, const std::string& message = "done") {
    const std::string rel = body["path"];
    // The expected reply is built as JSON and dumped, so its members come out in the same key
    // order as the route's compact reply.
    ASSERT_EQ(edit(body), json({{"op", body["op"]}, {"state", "running"}}).dump());
    json s = finished(rel);
    EXPECT_EQ(s["state"], "done") << s;
    EXPECT_EQ(s["message"], message);
  }
  std::string bytes(const std::string& rel) { return common::read_file(ws() / rel); }
};

// Each edit runs on the result of the one before it. Trimming 0.5 to 1.5 leaves about 1 second.
// Rotating 90 degrees turns 160x120 into 120x160, and mute drops the sound. Two undos go back to
// the output of speed and then to the output of rotate.
TEST_F(SlowVideoEdits, EditsUndoAndAudioExtraction) {
  make_clip("clip.mp4");
  ::chmod((ws() / "clip.mp4").c_str(), 0640);
  EXPECT_EQ(streams("clip.mp4"), "video,160,120 audio ");

  run({{"path", "clip.mp4"}, {"op", "trim"}, {"start", 0.5}, {"end", 1.5}});
  EXPECT_NEAR(duration(ws() / "clip.mp4").value_or(0), 1.0, 0.15);
  struct stat st;
  ASSERT_EQ(::stat((ws() / "clip.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  run({{"path", "clip.mp4"}, {"op", "rotate"}, {"degrees", 90}});
  EXPECT_EQ(streams("clip.mp4"), "video,120,160 audio ");
  const std::string rotated = bytes("clip.mp4");

  const double before_speed = duration(ws() / "clip.mp4").value_or(0);
  run({{"path", "clip.mp4"}, {"op", "speed"}, {"factor", 2}});
  // Twice as fast: the container's length also carries a frame and the audio encoder's padding.
  EXPECT_LT(duration(ws() / "clip.mp4").value_or(99), 0.75 * before_speed);
  const std::string faster = bytes("clip.mp4");

  run({{"path", "clip.mp4"}, {"op", "mute"}});
  EXPECT_EQ(streams("clip.mp4"), "video,120,160 ");

  const json undo = {{"path", "clip.mp4"}, {"op", "undo"}};
  EXPECT_EQ(edit(undo), R"({"op":"undo","state":"done"})");
  EXPECT_EQ(bytes("clip.mp4"), faster);
  EXPECT_EQ(edit(undo), R"({"op":"undo","state":"done"})");
  EXPECT_EQ(bytes("clip.mp4"), rotated);

  // clip.mp3 and "clip (2).mp3" are already taken, so the extracted sound takes the next free
  // name, "clip (3).mp3". The video itself stays as it was.
  write_text(ws() / "clip.mp3", "taken");
  write_text(ws() / "clip (2).mp3", "taken");
  run({{"path", "clip.mp4"}, {"op", "audio"}}, "saved clip (3).mp3");
  EXPECT_EQ(streams("clip (3).mp3"), "audio ");
  EXPECT_EQ(bytes("clip.mp4"), rotated);
}

TEST_F(SlowVideoEdits, AFolderSwappedForALinkNeverRedirectsWhatFfmpegReadsOrWrites) {
  fs::create_directories(ws() / "sub");
  make_clip("sub/clip.mp4");
  // Outside: a clip of another size, so that anything read from it shows in what an edit wrote.
  fs::create_directories(dir_ / "outside");
  // The outside clip is 320x240. No workspace file can have that width unless an edit read from
  // outside.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=320x240:rate=10", "-c:v", "libx264",
          (dir_ / "outside/clip.mp4").string()});
  const std::string outside = common::read_file(dir_ / "outside/clip.mp4");
  fs::create_directory_symlink("../outside", ws() / ".flip");
  const fs::path status_file = history() / "sub%2Fclip.mp4.status.json";
  {
    test::LinkFlipper flipper(ws() / "sub", ws() / ".flip");
    int i = 0;
    // Two rotations for every audio extraction, so that both kinds of output meet the swapping
    // folder with real ffmpeg.
    size_t edits = test::attempts_through(12, [&] {
      const json body = i++ % 3 == 2 ? json{{"path", "sub/clip.mp4"}, {"op", "audio"}}
                                     : json{{"path", "sub/clip.mp4"}, {"op", "rotate"}, {"degrees", 180}};
      if (edit(body).find("running") == std::string::npos) return false;
      EXPECT_TRUE(common::test::wait_until(
          [&] { return common::parse_json(common::read_file(status_file))["state"] != "running"; },
          std::chrono::seconds(60)));
      return true;
    });
    EXPECT_GT(edits, 0u);
  }
  EXPECT_EQ(test::names_in(dir_ / "outside"), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(common::read_file(dir_ / "outside/clip.mp4"), outside);
  for (const auto& entry : fs::recursive_directory_iterator(ws())) {
    // Links such as ".flip" are skipped so the walk never probes the outside clip through them.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;  // the edits, their copies and sound
    auto r =
        common::run_process(common::ProcessCommand("ffprobe", {"-v", "error", "-show_entries", "stream=width",
                                                               "-of", "csv=p=0", entry.path().string()}));
    // Files with no picture, such as the status JSON and the sound files, print no width, so only
    // a picture read from outside could make this fail.
    EXPECT_EQ(r.out.find("320"), std::string::npos) << entry.path();
  }
}

TEST_F(SlowVideoEdits, DamagedInputLeavesTheOriginal) {
  make_clip("whole.mp4");
  // The stream headers come first (faststart), so the probes see a video with sound; the
  // pictures and sound themselves are cut off.
  write_text(ws() / "broken.mp4", bytes("whole.mp4").substr(0, 3000));
  const std::string before = bytes("broken.mp4");
  ASSERT_EQ(edit({{"path", "broken.mp4"}, {"op", "trim"}, {"start", 0}, {"end", 1}}),
            R"({"op":"trim","state":"running"})");
  json s = finished("broken.mp4");
  EXPECT_EQ(s["state"], "error");
  // rfind at position 0 checks that the message starts with "ffmpeg failed: ". The rest is real
  // ffmpeg output and is not compared.
  EXPECT_EQ(s["message"].get<std::string>().rfind("ffmpeg failed: ", 0), 0u) << s;
  EXPECT_EQ(bytes("broken.mp4"), before);
  // A failed edit keeps no copy, so a later undo cannot bring back a version that never changed.
  EXPECT_TRUE(history::copies(history(), "broken.mp4").empty());
  for (const auto& e : fs::directory_iterator(ws()))
    EXPECT_EQ(e.path().filename().string().find(".edit-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace companion::video
