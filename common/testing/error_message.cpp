/*
 * Returns the message of the common::Error a callable throws, or "(no error)".
 */
#include "common/testing/error_message.h"

#include "common/error.h"

namespace common::test {

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace common::test
