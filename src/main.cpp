// The `sorvanel` command: the console modes run here; the desktop mode is handed over to the
// desktop program (main_desktop.cpp), so this executable links no desktop library.
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return sorv_lib::main_entry(args);
}
