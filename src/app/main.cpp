#include "app/main.h"

#include <cstdio>

namespace gw::app {

int Main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fputs("Invalid HTTP Gateway Server arguments. Argument 'start' or 'stop' missing.\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace gw::app
