// Throughput of the byte-level file routes, called the way the relay calls them: a ranged read of
// a whole file in 512 KiB requests, and an upload in 1 MiB chunks with begin and finish. The parts
// that make up each (pread, base64, JSON, SHA-256, fsync) are measured alone to show where the time
// goes.
//
// The workspace is QUARN_BENCH_DIR (bench/files.sh prepares it with big.bin), else a scratch
// folder of its own.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/json.h"
#include "companion/relay/relay_frames.h"
#include "companion/workspace/carpet.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kRange = 524'288;
constexpr size_t kChunk = 1'048'576;
constexpr size_t kUploadBytes = 64 * kChunk;

fs::path workspace() {
  static const fs::path dir = [] {
    if (const char* given = std::getenv("QUARN_BENCH_DIR")) return fs::path(given);
    std::string tmpl = (fs::temp_directory_path() / "quarn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::string random_data(size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The file the ranged reads go through, made here when the script did not provide it.
fs::path big_file() {
  fs::path file = workspace() / "big.bin";
  if (!fs::exists(file)) common::write_truncate_flush(file, random_data(256 * kChunk));
  return file;
}

void BM_RangedReadThroughRoute(benchmark::State& state) {
  uint64_t size = fs::file_size(big_file());
  const fs::path root = workspace();
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < size; offset += kRange) {
      auto reply = companion::carpet::handle(
          root, "GET", "/api/files/range?path=big.bin&offset=" + std::to_string(offset) + "&length=524288",
          nullptr);
      // The reply leaves as compact JSON text inside a response frame.
      std::string frame = common::json_text(json{{"body", std::move(*reply)}, {"id", "r"}, {"status", 200}});
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Pread512K(benchmark::State& state) {
  uint64_t size = fs::file_size(big_file());
  int fd = ::open(big_file().c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(kRange, '\0');
  for (auto _ : state)
    for (uint64_t offset = 0; offset < size; offset += kRange)
      benchmark::DoNotOptimize(::pread(fd, buffer.data(), kRange, static_cast<off_t>(offset)));
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Base64Encode512K(benchmark::State& state) {
  std::string data = random_data(kRange);
  for (auto _ : state) benchmark::DoNotOptimize(common::base64_encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRange));
}

void BM_JsonFrame512K(benchmark::State& state) {
  // As the range route answers: the bytes as a binary value, encoded while the frame is written.
  const std::string data = random_data(kRange);
  json body{{"data", json::binary(json::binary_t::container_type(data.begin(), data.end()))},
            {"mtime_ms", 1},
            {"size", 1}};
  for (auto _ : state) {
    std::string frame = common::json_text(json{{"body", body}, {"id", "r"}, {"status", 200}});
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRange));
}

void BM_UploadThroughRoutes(benchmark::State& state) {
  const fs::path root = workspace();
  const std::string data = random_data(kUploadBytes);
  const std::string digest = common::lower_hex(common::sha256(data));
  // The web app sends each chunk as base64 inside the JSON body; the relay parses that body.
  std::vector<std::string> bodies;
  for (size_t offset = 0; offset < data.size(); offset += kChunk)
    bodies.push_back(json{
        {"data", common::base64_encode(std::string_view(data).substr(offset, kChunk))},
        {"id", "ID"},
        {"offset",
         offset}}.dump());
  for (auto _ : state) {
    json begun =
        *companion::carpet::handle(root, "POST", "/api/files/upload/begin",
                                   json{{"name", "upload.bin"}, {"size", data.size()}, {"sha256", digest}});
    std::string id = begun["id"];
    for (std::string& text : bodies) {
      json body = common::parse_json(text);
      body["id"] = id;
      companion::carpet::handle(root, "POST", "/api/files/upload/chunk", body);
    }
    json done = *companion::carpet::handle(root, "POST", "/api/files/upload/finish", json{{"id", id}});
    state.PauseTiming();
    fs::remove(root / done["path"].get<std::string>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}

void BM_ParseChunkBody(benchmark::State& state) {
  std::string text =
      json{{"data", common::base64_encode(random_data(kChunk))}, {"id", "x"}, {"offset", 0}}.dump();
  // The parser the relay uses: simdjson for bodies this large.
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

/// An rpc frame whose body is a file write of `bytes` base64 characters, with a few members more.
std::string rpc_frame(size_t bytes) {
  const json body{{"content", std::string(bytes, 'Q')}, {"encoding", "base64"}, {"path", "docs/a.bin"}};
  return json{{"body", body}, {"id", "r-1"}, {"method", "PUT"}, {"path", "/api/files"}, {"type", "rpc"}}
      .dump();
}

// The relay's frame parser notes members named twice; the plain parser beside it is the
// baseline. Sizes: a control request, a frame just below the length where the other parser
// takes over, and an upload chunk.
void BM_ParseFramePlain(benchmark::State& state) {
  const std::string text = rpc_frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseFrameNotingRepeats(benchmark::State& state) {
  const std::string text = rpc_frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(companion::relay::parse_inbound(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Base64Decode1M(benchmark::State& state) {
  std::string text = common::base64_encode(random_data(kChunk));
  for (auto _ : state) benchmark::DoNotOptimize(common::base64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_Sha256(benchmark::State& state) {
  std::string data = random_data(kChunk);
  for (auto _ : state) {
    common::Sha256 hash;
    hash.update(data);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// What every chunk pays for durability: the data flushed, then the state replaced and flushed.
void BM_ChunkWriteAndFsync1M(benchmark::State& state) {
  const fs::path file = workspace() / "fsync.bin";
  std::string data = random_data(kChunk);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  off_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pwrite(fd, data.data(), data.size(), offset));
    offset += static_cast<off_t>(data.size());
    ::fsync(fd);
  }
  ::close(fd);
  fs::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_StateReplace(benchmark::State& state) {
  const fs::path file = workspace() / ".state.json";
  for (auto _ : state) {
    common::write_replace(file, R"({"name":"upload.bin","size":67108864,"sha256":"x","received":0})");
    common::sync_directory(workspace());
  }
  fs::remove(file);
}

BENCHMARK(BM_RangedReadThroughRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread512K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode512K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonFrame512K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadThroughRoutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseChunkBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFramePlain)->Arg(16)->Arg(60'000)->Arg(1'400'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFrameNotingRepeats)->Arg(16)->Arg(60'000)->Arg(1'400'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkWriteAndFsync1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateReplace)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
