#pragma once
// The synthesis worker: a quarn-voice process of its own that holds one sherpa-onnx Kokoro engine
// and synthesises the sentences the speech worker sends it over a socket.
//
// Why a process: the espeak-ng inside the sherpa-onnx library leaks about 1.3 KB on every
// sentence it phonemises (a copy of the voice record queued for a wave generator that never runs
// when only phonemes are asked for). It cannot be freed from outside the library, so the engine
// lives in a process that is replaced, while the service is idle, after a bounded number of
// sentences; a worker that crashes fails only the sentence in hand and is replaced too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "voice/speech/mouth.h"

namespace voice::synth_worker {

/// The internal first argument that makes quarn-voice a synthesis worker:
/// quarn-voice --synth-worker SOCKET_FD KOKORO_DIR THREADS LANGUAGE
inline constexpr std::string_view kFlag = "--synth-worker";

/// Sentences a worker synthesises before it is replaced at the next idle moment: at most about
/// 1.3 MB leaked by espeak-ng, and one engine load (a fraction of a second, off the sentence
/// path) every thousand sentences.
inline constexpr int kSentencesPerWorker = 1000;

/// How long a worker may go without a byte of its reply and without using any processor time
/// before it is taken for hung (stopped, or blocked for good), killed and replaced. A working
/// engine uses processor time all along, however long the sentence; a hung one uses none.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(30);

struct Options {
  int sentences_per_worker = kSentencesPerWorker;
  std::chrono::milliseconds stall_limit = kStallLimit;
  /// The processor time a worker process has used so far, or nothing; common::process_cpu_time.
  std::function<std::optional<std::chrono::nanoseconds>(pid_t)> cpu_time;
};

/// Starts a worker (sherpa::worker_program() with kFlag) for the engine of `language` and waits until it has
/// loaded the engine and spoken one word with it, so a damaged model or one in the wrong role fails here. The
/// engine returned belongs to one thread (the speech worker), which must outlive it: its workers get SIGKILL
/// when the thread that started them ends. A sentence whose worker ends fails with "the synthesis worker
/// ended", one whose worker stalls (Options::stall_limit) with "the synthesis worker stopped responding";
/// either way a new worker starts loading at once. Error: "SherpaOnnxCreateOfflineTts failed: the model files
/// in <folder> are damaged or not a Kokoro voice", "the synthesis worker stopped responding", or the system's
/// text when no process can be started.
boost::system::result<std::unique_ptr<Mouth::Engine>, std::string> start(
    const std::filesystem::path& kokoro_dir, int32_t threads, const std::string& language,
    Options options = {});

/// The worker's own main, given the arguments after kFlag. Returns the exit code: 0 when the
/// service closed the socket, 1 when the engine could not be made, 2 on bad arguments.
int run(const std::vector<std::string>& args);

/// The pid of the worker that serves `engine` now, or -1 when it has none (it ended and no
/// replacement has started yet). `engine` must come from `start`. For tests.
int worker_pid(const Mouth::Engine& engine);

}  // namespace voice::synth_worker
