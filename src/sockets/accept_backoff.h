// How long a listener waits before it accepts again after failures.
#pragma once

#include <algorithm>
#include <chrono>

namespace gw::sockets {

// The pause before the next accept after failures in a row: it doubles from
// 5 ms up to one second and starts over after a success. Retrying at once
// would spin, and log, as fast as the kernel refuses while descriptors stay
// short.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  std::chrono::milliseconds Next() {
    const auto pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }
  void Reset() { pause_ = kFirst; }

 private:
  std::chrono::milliseconds pause_ = kFirst;
};

}  // namespace gw::sockets
