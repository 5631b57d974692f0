// How a listener waits before it accepts again after failures, and the
// episodes of descriptor or memory shortage it reports: one warning as the
// shortage begins, one line when a connection is accepted again.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace gw::sockets {

// Whether an accept failed for want of descriptors or memory: a shortage that
// lasts until connections close, unlike a failure that concerns one
// connection (a client that reset before it was accepted).
inline bool ResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The pause before the next accept after failures in a row: it doubles from
// 5 ms up to one second and starts over after a success. Retrying at once
// would spin, and log, as fast as the kernel refuses while descriptors stay
// short. A shortage is one episode from its first failure to the next
// accepted connection, however many retries fail in between.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // A shortage that an accepted connection has ended.
  struct Episode {
    uint64_t failures = 0;  // failed accepts from its beginning on
    Clock::duration length{};
  };

  // After a failed accept: the pause before the next try. `shortage` (see
  // ResourceShortage) begins an episode unless one is on; began() then
  // holds until the next call.
  std::chrono::milliseconds Next(bool shortage = false, Clock::time_point now = Clock::now()) {
    began_ = shortage && !in_episode_;
    if (began_) {
      in_episode_ = true;
      since_ = now;
      failures_ = 0;
    }
    if (in_episode_) ++failures_;
    const auto pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }

  // Whether the failure just counted began an episode: the moment to warn.
  bool began() const { return began_; }

  // After an accepted connection: the pauses start over. Returns the episode
  // this ends, if one was on: the moment to say that accepting works again.
  std::optional<Episode> Reset(Clock::time_point now = Clock::now()) {
    pause_ = kFirst;
    began_ = false;
    if (!in_episode_) return std::nullopt;
    in_episode_ = false;
    return Episode{failures_, now - since_};
  }

 private:
  std::chrono::milliseconds pause_ = kFirst;
  bool in_episode_ = false;
  bool began_ = false;
  Clock::time_point since_{};
  uint64_t failures_ = 0;
};

// The warning as an episode begins at `listener` (e.g. "http://127.0.0.1:8080").
inline std::string BackoffBeganText(std::string_view listener, std::string_view error) {
  return "Cannot accept connections at " + std::string(listener) + ": " + std::string(error) +
         "; new connections wait until descriptors are free (retried at least once a second)";
}

// The line as the episode ends: accepting works again.
inline std::string BackoffEndedText(std::string_view listener, const AcceptBackoff::Episode& episode) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(episode.length).count());
  return "Accepting connections at " + std::string(listener) + " again, after " +
         std::to_string(episode.failures) + (episode.failures == 1 ? " failed attempt" : " failed attempts") +
         " in " + seconds + " s";
}

}  // namespace gw::sockets
