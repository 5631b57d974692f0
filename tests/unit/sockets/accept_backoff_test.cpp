// The listeners' accept back-off: its pauses, and the episodes of descriptor
// shortage that are logged once as they begin and once as they end.
#include "sockets/accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace gw::sockets {
namespace {

using namespace std::chrono_literals;
using Clock = AcceptBackoff::Clock;

TEST(AcceptBackoff, PausesDoubleUpToOneSecondAndStartOver) {
  AcceptBackoff backoff;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms,
                                                            1000ms, 1000ms}));
  EXPECT_FALSE(backoff.Reset());  // failures of single connections make no episode
  EXPECT_EQ(backoff.Next(), 5ms);
}

TEST(AcceptBackoff, AShortageIsOneEpisodeUntilAConnectionIsAccepted) {
  const Clock::time_point t0{};
  AcceptBackoff backoff;
  struct Step {
    bool shortage;
    bool began;
  } steps[] = {
      {false, false},  // a connection reset before it was taken: no episode yet
      {true, true},    // descriptors run out: the episode begins, said once
      {true, false},
      {false, false},  // within the episode, counted
      {true, false},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i);
    backoff.Next(step.shortage, t0 + i++ * 500ms);
    EXPECT_EQ(backoff.began(), step.began);
  }
  auto episode = backoff.Reset(t0 + 3s);
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->failures, 4u);
  EXPECT_EQ(episode->length, 2500ms);
  EXPECT_FALSE(backoff.began());
  EXPECT_FALSE(backoff.Reset(t0 + 4s));  // said once
  // The next shortage is a new episode.
  backoff.Next(true, t0 + 5s);
  EXPECT_TRUE(backoff.began());
  EXPECT_EQ(BackoffEndedText("http://127.0.0.1:8080", *backoff.Reset(t0 + 5s + 40ms)),
            "Accepting connections at http://127.0.0.1:8080 again, after 1 failed attempt in 0.0 s");
}

TEST(AcceptBackoff, OnlyWantOfDescriptorsOrMemoryIsAShortage) {
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(ResourceShortage(error)) << error;
  for (int error : {ECONNABORTED, EPROTO, EPERM, EINTR, 0}) EXPECT_FALSE(ResourceShortage(error)) << error;
}

}  // namespace
}  // namespace gw::sockets
