#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

namespace sorv_lib {

void run() {
  std::fputs(
      "sorvanel: the desktop application is not available in this build yet; "
      "use `sorvanel set-key PROVIDER KEY`\n",
      stderr);
  std::exit(1);
}

}  // namespace sorv_lib
