#pragma once
// The client side of the voice program's hand-written HTTP/1.1: reaching a "host:port" address.

#include <string>

#include <boost/system/result.hpp>

#include "voice/control/http_server.h"

namespace voice::http {

/// How many of the addresses that "host:port" resolves to a connection tries.
enum class Attempt { first_address, every_address };

/// A blocking connection to `address` ("host:port", "[v6]:port"), each attempt waiting at most
/// `timeout_ms` (-1: the system's own limit). The error is the resolver's or the system's text;
/// with every_address, "connect failed" once none connects.
boost::system::result<Socket, std::string> connect_to(const std::string& address, int timeout_ms,
                                                      Attempt attempt = Attempt::first_address);

/// Makes each later read on `fd` give up after `ms` without data. False with errno set on failure.
bool set_read_timeout(int fd, int ms);

}  // namespace voice::http
