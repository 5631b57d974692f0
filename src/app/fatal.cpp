#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "app/process_id.h"
#include "http/plain_logger.h"

namespace gw::app {

void EndProcess(int status) {
  // The process-id file names only a running gateway.
  releaseProcessID();
  std::fflush(nullptr);
  std::_Exit(status);
}

void PlainFatal(std::string_view line) {
  http::PlainLog(line);
  EndProcess(1);
}

void ExitWith(const log::FatalError& error) {
  log::Write(error.level(), error.what(), {}, error.where());
  EndProcess(1);
}

}  // namespace gw::app
