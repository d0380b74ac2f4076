// Parts of the provider key and connection test commands that tests check directly.
#pragma once

#include <string>

namespace sorv_lib::commands {

// The connection test's upload: 262,144 bytes, the low byte of each successive 32-bit
// xorshift state (<<13, >>17, <<5) from 2654435769. The same on every call.
std::string connection_test_payload();

}  // namespace sorv_lib::commands
