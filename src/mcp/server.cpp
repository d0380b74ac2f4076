#include "mcp/server.h"

#include <cstdio>
#include <cstdlib>

namespace sorv_lib {

void run_mcp_server() {
  std::fputs("sorvanel mcp: not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace sorv_lib
