/*
 * A concurrent second caller waits until the first has set the disposition.
 */
#include "base/broken_pipe.h"

#include <csignal>
#include <mutex>

namespace gw::base {

void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace gw::base
