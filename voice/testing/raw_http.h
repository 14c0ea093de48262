#pragma once
// Raw HTTP exchanges with a local port: the bytes sent exactly as written, the reply read to the
// end of the stream.

#include <cstdint>
#include <string>
#include <string_view>

namespace voice::test {

/// Connects to 127.0.0.1:`port`, sends `request`, half-closes when `close_write`, and returns
/// everything the server sent before it closed. Fails the test when no connection can be made.
std::string exchange(uint16_t port, std::string_view request, bool close_write = true);

}  // namespace voice::test
