// files_relay_bench: the byte-level file routes end to end, through the companion's relay
// connection. The benchmark plays the server: a WebSocket on 127.0.0.1 that serves
// /api/device/relay, with `quarn-companion connect` running against it from a scratch folder.
// One request is in flight at a time, as the web app sends them.
//
//   files_relay_bench --workspace DIR [--rounds N] [--only reads|upload] [--wrap "PROGRAM ARGS"]
//
// DIR holds big.bin (read in 512 KiB ranges) and upload-source.bin (uploaded in 1 MiB chunks).
// --only runs one of the two; --wrap starts the companion under another program, such as
// "valgrind --tool=callgrind --callgrind-out-file=reads.out", whose counts do not depend on the
// machine's load (the wrapped program must exec the companion in the same process).
// Prints MB/s, the round trip per request and the companion's CPU seconds per GiB (from
// /proc/PID/stat), and for comparison the CPU this process spends reading and base64-encoding
// the same file.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/terminal_measure.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/uuid.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using common::Error;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kRange = 524'288;
constexpr size_t kChunk = 1'048'576;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// CPU seconds (user and system) this process has used so far.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Relay {
 public:
  explicit Relay(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws_(io) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  /// Takes the companion's WebSocket upgrade, waiting at most 20 s for it to connect.
  void accept() {
    pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 20'000) != 1) throw Error("the companion did not connect");
    acceptor_.accept(ws_.next_layer());
    ws_.next_layer().set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(ws_.next_layer(), buffer, req);
    if (!websocket::is_upgrade(req) || req.target() != "/api/device/relay")
      throw Error(fmt::format("unexpected request {}", std::string(req.target())));
    ws_.read_message_max(8 * 1024 * 1024);
    // Each request leaves as one frame, as a relay passes a message on. (Beast's default splits a
    // message into frames of 4 KiB: the companion would then read a 1.4 MB chunk in some 700
    // small reads, and that, not the companion, would be measured.)
    ws_.auto_fragment(false);
    ws_.accept(req);
  }

  /// Sends one rpc frame (`body_text` is already JSON) and returns the text of its response.
  std::string rpc(const std::string& method, const std::string& path, const std::string& body_text) {
    const std::string id = fmt::format("b{}", next_id_++);
    std::string frame = "{\"body\":" + body_text + ",\"id\":\"" + id + "\",\"method\":\"" + method +
                        "\",\"path\":" + common::json_quote(path) + ",\"type\":\"rpc\"}";
    ws_.text(true);
    ws_.write(asio::buffer(frame));
    const std::string want = "\"id\":\"" + id + "\"";
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (text.find(want) == std::string_view::npos) continue;
      if (text.find("\"status\":200") == std::string_view::npos)
        throw Error(fmt::format("{} {} failed: {}", method, path, text.substr(0, 300)));
      return std::string(text);
    }
  }

 private:
  tcp::acceptor acceptor_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  int next_id_ = 1;
};

/// The string value of `"key":"..."` in a reply (no escapes inside, as in base64 and paths).
std::string_view string_field(std::string_view text, std::string_view key) {
  const std::string open = "\"" + std::string(key) + "\":\"";
  size_t start = text.find(open);
  if (start == std::string_view::npos) throw Error(fmt::format("no {} in the reply", key));
  start += open.size();
  return text.substr(start, text.find('"', start) - start);
}

/// How many bytes padded base64 text stands for.
uint64_t decoded_size(std::string_view encoded) {
  uint64_t padding = 0;
  while (!encoded.empty() && encoded.back() == '=') {
    ++padding;
    encoded.remove_suffix(1);
  }
  return (encoded.size() + padding) / 4 * 3 - padding;
}

struct Figures {
  double seconds = 0;
  double companion_cpu = 0;
  uint64_t bytes = 0;
  uint64_t requests = 0;
};

void print(const char* label, const Figures& f) {
  const double gib = static_cast<double>(f.bytes) / (1 << 30);
  std::printf("%-28s %7.0f MB/s  %6.2f ms per request  companion CPU %.2f s/GiB\n", label,
              static_cast<double>(f.bytes) / f.seconds / 1e6,
              f.seconds * 1000 / static_cast<double>(f.requests), f.companion_cpu / gib);
}

Figures ranged_reads(Relay& relay, pid_t companion, const fs::path& root, uint64_t size) {
  Figures f;
  const auto cpu0 = bench::cpu_snapshot(root, companion);
  const auto start = Clock::now();
  for (uint64_t offset = 0; offset < size; offset += kRange) {
    std::string reply = relay.rpc(
        "GET", fmt::format("/api/files/range?path=big.bin&offset={}&length={}", offset, kRange), "null");
    f.bytes += decoded_size(string_field(reply, "data"));
    ++f.requests;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.companion_cpu = bench::cpu_used(cpu0, bench::cpu_snapshot(root, companion))["companion"];
  if (f.bytes != size) throw Error(fmt::format("read {} bytes of {}", f.bytes, size));
  return f;
}

Figures upload(Relay& relay, pid_t companion, const fs::path& root, const fs::path& workspace,
               const std::vector<std::string>& encoded_chunks, const std::string& digest, uint64_t size) {
  Figures f;
  const auto cpu0 = bench::cpu_snapshot(root, companion);
  const auto start = Clock::now();
  std::string begun =
      relay.rpc("POST", "/api/files/upload/begin",
                common::json_text(json{{"name", "upload.bin"}, {"sha256", digest}, {"size", size}}));
  const std::string id(string_field(begun, "id"));
  uint64_t offset = 0;
  for (const std::string& data : encoded_chunks) {
    relay.rpc("POST", "/api/files/upload/chunk",
              "{\"data\":\"" + data + "\",\"id\":\"" + id + "\",\"offset\":" + std::to_string(offset) + "}");
    offset += kChunk;
    ++f.requests;
  }
  std::string done = relay.rpc("POST", "/api/files/upload/finish", "{\"id\":\"" + id + "\"}");
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.companion_cpu = bench::cpu_used(cpu0, bench::cpu_snapshot(root, companion))["companion"];
  f.bytes = size;
  fs::remove(workspace / std::string(string_field(done, "path")));
  return f;
}

/// CPU seconds per GiB of reading `file` in 512 KiB preads and base64-encoding each range.
double read_and_encode_cpu_per_gib(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::system(errno, file);
  std::string buffer(kRange, '\0');
  uint64_t total = 0;
  const double cpu0 = own_cpu_seconds();
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), kRange, static_cast<off_t>(total));
    if (n <= 0) break;
    std::string encoded = common::base64_encode(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (encoded.empty()) std::abort();
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return (own_cpu_seconds() - cpu0) / (static_cast<double>(total) / (1 << 30));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Options {
  fs::path workspace;
  int rounds = 3;
  bool reads = true;
  bool uploads = true;
  std::vector<std::string> wrap;  // program and arguments the companion is started under
};

int run(const Options& options) {
  const fs::path& workspace = options.workspace;
  const int rounds = options.rounds;
  const fs::path here = common::executable_dir();
  bench::Scratch scratch;
  const fs::path& root = scratch.root();
  for (const char* program : {"quarn-companion", "vornd"})
    fs::copy_file(here / program, root / "bin" / program);
  bench::use_scratch_environment(root);

  const uint64_t big_size = fs::file_size(workspace / "big.bin");
  const std::string source = read_file(workspace / "upload-source.bin");
  const std::string digest = common::lower_hex(common::sha256(source));
  std::vector<std::string> chunks;
  for (size_t offset = 0; offset < source.size(); offset += kChunk)
    chunks.push_back(common::base64_encode(std::string_view(source).substr(offset, kChunk)));

  asio::io_context io(1);
  Relay relay(io);
  const std::string server = fmt::format("http://127.0.0.1:{}/", relay.port());
  const fs::path credentials = root / "device.json";
  {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 64; ++i) token += "0123456789abcdef"[random() % 16];
    std::ofstream(credentials) << common::json_text(
        json{{"version", 1}, {"server", server}, {"device_id", common::uuid_v4()}, {"device_token", token}});
  }
  std::vector<std::string> args = {"connect", "--credentials", credentials.string(), "--workspace",
                                   workspace.string()};
  std::string program = (root / "bin" / "quarn-companion").string();
  if (!options.wrap.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), options.wrap.begin() + 1, options.wrap.end());
    program = options.wrap.front();
  }
  common::ProcessCommand cmd(program, args);
  common::Child companion(cmd, root / "companion.out", root / "companion.err");
  try {
    relay.accept();
    std::vector<double> read_mbps, read_cpu, upload_mbps, upload_cpu;
    for (int round = 1; round <= rounds; ++round) {
      if (options.reads) {
        Figures reads = ranged_reads(relay, companion.pid(), root, big_size);
        print(fmt::format("ranged reads #{}", round).c_str(), reads);
        read_mbps.push_back(static_cast<double>(reads.bytes) / reads.seconds / 1e6);
        read_cpu.push_back(reads.companion_cpu / (static_cast<double>(reads.bytes) / (1 << 30)));
      }
      if (options.uploads) {
        Figures up = upload(relay, companion.pid(), root, workspace, chunks, digest, source.size());
        print(fmt::format("upload #{}", round).c_str(), up);
        upload_mbps.push_back(static_cast<double>(up.bytes) / up.seconds / 1e6);
        upload_cpu.push_back(up.companion_cpu / (static_cast<double>(up.bytes) / (1 << 30)));
      }
    }
    if (options.reads) {
      const double reference = read_and_encode_cpu_per_gib(workspace / "big.bin");
      std::printf("median of %d: ranged reads %.0f MB/s at %.2f CPU s/GiB\n", rounds, median(read_mbps),
                  median(read_cpu));
      std::printf("pread + base64 in this process: %.2f CPU s/GiB (companion/that: %.1f)\n", reference,
                  median(read_cpu) / reference);
    }
    if (options.uploads)
      std::printf("median of %d: uploads %.0f MB/s at %.2f CPU s/GiB\n", rounds, median(upload_mbps),
                  median(upload_cpu));
  } catch (...) {
    companion.signal(SIGINT);
    companion.wait_for(std::chrono::seconds(5));
    std::fprintf(stderr, "companion stderr:\n%s\n", bench::read_text(root / "companion.err").c_str());
    throw;
  }
  companion.signal(SIGINT);
  companion.wait_for(std::chrono::seconds(5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string arg = argv[i];
      const std::string value = argv[i + 1];
      if (arg == "--workspace") {
        options.workspace = fs::canonical(value);
      } else if (arg == "--rounds") {
        options.rounds = std::clamp(std::stoi(value), 1, 20);
      } else if (arg == "--only") {
        options.reads = value == "reads";
        options.uploads = value == "upload";
      } else if (arg == "--wrap") {
        std::istringstream words(value);
        for (std::string word; words >> word;) options.wrap.push_back(word);
      }
    }
    if (options.workspace.empty() || (!options.reads && !options.uploads))
      throw Error(
          "Use: files_relay_bench --workspace DIR [--rounds N] [--only reads|upload] [--wrap \"PROGRAM "
          "ARGS\"]");
    return run(options);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}
