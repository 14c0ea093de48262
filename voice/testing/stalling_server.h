#pragma once
// A loopback file server whose every transfer stops halfway and stays open: for tests that stop a
// download in the middle and need to know that the downloader went away.

#include <atomic>
#include <string>

#include "common/testing/scripted_server.h"

namespace voice::test {

/// Answers each request, one connection at a time, with a 200 reply announcing 10 MB, sends the
/// first 64 KiB and then nothing more until the client closes or the server goes.
class StallingServer {
 public:
  StallingServer();

  /// "http://127.0.0.1:PORT"
  std::string base_url() const { return "http://" + server_.address(); }
  /// Transfers that have sent their first part and stalled.
  int stalled() const { return stalled_; }
  /// Stalled transfers whose client then closed the connection.
  int closed() const { return closed_; }

 private:
  std::atomic<int> stalled_{0}, closed_{0};
  common::test::ScriptedServer server_;  // last: its thread uses the counts above
};

}  // namespace voice::test
