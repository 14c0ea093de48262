// The voice tests' main. This binary is not quarn-voice, so the model work that runs in a process
// of its own (load trials, the synthesis worker) runs in the built program.

#include <gtest/gtest.h>

#include <filesystem>

#include "voice/speech/sherpa.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  voice::sherpa::use_worker_program(std::filesystem::path(QUARN_BIN_DIR) / "quarn-voice");
  return RUN_ALL_TESTS();
}
