/*
 * Checks the in-memory store that holds transfer specs between their submission and their
 * download, both directly and through the service that issues ids for it. The service gives each
 * saved spec a new id, and a spec leaves the store when it is removed, expires or the store is
 * cleared. The store is bounded by a number of entries and by the bytes its specs hold; beyond
 * either one a save is refused, which the service turns into an exception. Expiry is tested with a
 * clock the test moves by hand, and the last test races threads for the same ids.
 */
#include "transfer/transfer_service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "transfer/uuid.h"

namespace gw::transfer {
namespace {

bool IsCanonicalV4(const std::string& id) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // The expression is static so that the loops compile it once.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

TEST(Uuid, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(IsCanonicalV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(TransferSpecStore, InitLogsAndEmptiesTheStore) {
  TransferSpecStore store;
  TransferService service(store);
  std::string id = service.SaveTransferSpec(TransferSpec{});
  // The capture starts after the save, so the single entry expected below comes from the
  // initialisation alone.
  auto capture = std::make_shared<testing::LogCapture>();
  InitTransferSpecStore(store);
  log::ResetForTesting();
  auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].message, "Initializing TransferSpec Store");
  EXPECT_FALSE(service.GetTransferSpec(id).has_value());
}

TEST(TransferService, SaveGetRemove) {
  TransferSpecStore store;
  TransferService service(store);
  TransferSpec spec;
  spec.ID = "submitter-id";
  spec.RemoteHost = "node";
  spec.Path = {{"a", "", 0}};

  // Saving the same spec twice creates two independent entries: at the end of the test the second
  // is still there after the first has been removed.
  std::string first = service.SaveTransferSpec(spec);
  std::string second = service.SaveTransferSpec(spec);
  EXPECT_TRUE(IsCanonicalV4(first));
  EXPECT_NE(first, second);

  auto stored = service.GetTransferSpec(first);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ID, first);  // the submitter's id is replaced
  EXPECT_EQ(stored->RemoteHost, "node");
  EXPECT_EQ(stored->Path, spec.Path);
  EXPECT_EQ(stored->Timestamp, 0);

  // A lookup hands out a copy: changing it leaves the stored entry alone.
  stored->Tags = "changed";
  stored->ID = "other";
  EXPECT_TRUE(service.GetTransferSpec(first)->Tags.is_null());
  EXPECT_EQ(service.GetTransferSpec(first)->ID, first);

  // The id the submitter sent is not a key into the store; only the id returned by the save finds
  // the spec.
  EXPECT_FALSE(service.GetTransferSpec("submitter-id").has_value());
  EXPECT_FALSE(service.GetTransferSpec("never-issued").has_value());
  EXPECT_FALSE(service.RemoveTransferSpec("never-issued"));

  EXPECT_TRUE(service.RemoveTransferSpec(first));
  EXPECT_FALSE(service.GetTransferSpec(first).has_value());
  // Removing the same id again reports false. Callers depend on this result to tell who consumed a
  // spec.
  EXPECT_FALSE(service.RemoveTransferSpec(first));
  EXPECT_TRUE(service.GetTransferSpec(second).has_value());
}

// A store whose clock the test moves.
struct TimedStore {
  TransferSpecStore store;
  // Tests advance this value directly, and the store sees the change at its next clock reading.
  TransferSpecStore::Clock::time_point now{std::chrono::hours(1)};

  TimedStore(int64_t expiry_seconds, std::size_t max_entries,
             std::size_t max_bytes = kDefaultSpecStoreMaxBytes) {
    store.SetLimits(std::chrono::seconds(expiry_seconds), max_entries, max_bytes);
    // The lambda holds a pointer to this object, so a TimedStore must stay where it was built: a
    // copy or a moved object would leave its store reading the clock of the old one.
    store.SetClockForTesting([this] { return now; });
  }
  // Saves straight into the store, so the id given is the one kept. False covers a refusal by
  // either bound; tests that care which one compare the SaveResult themselves.
  bool Save(const std::string& id) {
    TransferSpec spec;
    spec.ID = id;
    return store.SaveTransferSpec(spec) == TransferSpecStore::SaveResult::kSaved;
  }
};

TEST(TransferSpecStore, UnfetchedSpecsLeaveAtTheirExpiry) {
  // Counting from the start, "early" is saved at 0 s and expires at 60 s, and "late" is saved at
  // 30 s and expires at 90 s.
  TimedStore timed(60, 10);
  ASSERT_TRUE(timed.Save("early"));
  timed.now += std::chrono::seconds(30);
  ASSERT_TRUE(timed.Save("late"));
  EXPECT_EQ(timed.store.Size(), 2u);

  // One tick before the first expiry both are there; at it, only the later.
  timed.now += std::chrono::seconds(30) - std::chrono::nanoseconds(1);
  EXPECT_TRUE(timed.store.GetTransferSpec("early").has_value());
  timed.now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(timed.store.GetTransferSpec("early").has_value());
  // An expired spec cannot be removed either, so a download that arrives too late does not get to
  // own it.
  EXPECT_FALSE(timed.store.RemoveTransferSpec("early"));
  EXPECT_TRUE(timed.store.GetTransferSpec("late").has_value());
  EXPECT_EQ(timed.store.Size(), 1u);

  // Saving an id again starts its expiry anew.
  timed.now += std::chrono::seconds(20);
  // This save happens at 80 s and moves the expiry from 90 s to 140 s. The removal below, at 139
  // s, would fail if the first expiry still applied.
  ASSERT_TRUE(timed.Save("late"));
  timed.now += std::chrono::seconds(59);
  EXPECT_TRUE(timed.store.RemoveTransferSpec("late"));
  EXPECT_EQ(timed.store.Size(), 0u);
}

TEST(TransferSpecStore, FullStoreRefusesNewSpecsUntilOneLeaves) {
  struct Case {
    const char* name;
    std::function<void(TimedStore&)> make_room;  // null: none made
    bool admitted;
  };
  // Both entries are saved at the same moment with a 60 second expiry, so 61 seconds frees both
  // places and 59 seconds frees none. Removing an unknown id must not lower the count.
  const Case cases[] = {
      {"no room made", nullptr, false},
      {"one fetched", [](TimedStore& t) { t.store.RemoveTransferSpec("a"); }, true},
      {"one expired", [](TimedStore& t) { t.now += std::chrono::seconds(61); }, true},
      {"not yet expired", [](TimedStore& t) { t.now += std::chrono::seconds(59); }, false},
      {"unknown id removed", [](TimedStore& t) { t.store.RemoveTransferSpec("zzz"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedStore timed(60, 2);
    ASSERT_TRUE(timed.Save("a"));
    ASSERT_TRUE(timed.Save("b"));
    EXPECT_FALSE(timed.Save("c"));
    EXPECT_FALSE(timed.store.GetTransferSpec("c").has_value());
    // A full store still replaces an entry it holds.
    if (c.make_room) {
      c.make_room(timed);
    } else {
      // Replacing "b" leaves the number of entries at two, so it succeeds at the bound, and "c"
      // must still be refused afterwards.
      EXPECT_TRUE(timed.Save("b"));
    }
    EXPECT_EQ(timed.Save("c"), c.admitted);
    EXPECT_EQ(timed.store.GetTransferSpec("c").has_value(), c.admitted);
    EXPECT_LE(timed.store.Size(), 2u);
  }
}

// A spec whose texts hold `text_bytes` bytes: a download name.
TransferSpec SpecOfSize(const std::string& id, std::size_t text_bytes) {
  // Besides the id, only the download name varies, so two specs whose ids are equally long and
  // whose text_bytes are equal weigh the same. The byte tests rely on this.
  TransferSpec spec;
  spec.ID = id;
  spec.DownloadName = std::string(text_bytes, 'n');
  return spec;
}

TEST(HeldBytes, CountsEveryTextOfTheSpec) {
  // The weight of an empty spec is the baseline: each check below looks at what a text adds to it.
  const std::size_t empty = HeldBytes(TransferSpec{});
  EXPECT_GE(empty, sizeof(TransferSpec));
  const std::string text(1000, 'x');
  // Every text member, a path's texts, and the tags' keys and texts.
  for (const char* member : {"id", "remote_host", "token", "remote_user", "remote_password", "authentication",
                             "direction", "destination_root", "source_root", "rate_policy", "resume", "cipher",
                             "cookie", "content_protection_passphrase", "content_protection",
                             "download_name"}) {
    SCOPED_TRACE(member);
    // Exactly 1000 bytes more than the empty spec means that the member is counted, and counted
    // once. A text member added to TransferSpec needs its name in this list, or the test will not
    // notice that HeldBytes misses it.
    EXPECT_EQ(HeldBytes(TransferSpecFromJson(std::string(R"({")") + member + R"(":")" + text + R"("})")),
              empty + text.size());
  }
  const TransferSpec paths =
      TransferSpecFromJson(R"({"paths":[{"source":")" + text + R"("},{"destination":")" + text + R"("}]})");
  // Each of the two paths sets one text, so each adds the size of a Path plus 1000 bytes.
  EXPECT_EQ(HeldBytes(paths), empty + 2 * (sizeof(Path) + text.size()));
  const TransferSpec tags = TransferSpecFromJson(R"({"tags":{")" + text + R"(":[")" + text + R"("]}})");
  // The key and the text in the array make 2000 bytes. The JSON containers add overhead of their
  // own, so the total is checked against a range, with less than 256 bytes allowed for it.
  EXPECT_GE(HeldBytes(tags), empty + 2 * text.size());
  EXPECT_LT(HeldBytes(tags), empty + 2 * text.size() + 256);
}

TEST(TransferSpecStore, FullOfBytesRefusesNewSpecsUntilRoomIsMade) {
  const std::size_t one = HeldBytes(SpecOfSize("a", 1000));
  struct Case {
    const char* name;
    std::function<void(TimedStore&)> make_room;
    bool admitted;
  };
  const Case cases[] = {
      {"no room made", [](TimedStore&) {}, false},
      {"one fetched", [](TimedStore& t) { t.store.RemoveTransferSpec("a"); }, true},
      {"one expired", [](TimedStore& t) { t.now += std::chrono::seconds(61); }, true},
      {"one replaced by a smaller spec",
       [](TimedStore& t) {
         // The smaller name frees about 990 bytes. The third spec then fits only while half of
         // `one` is no more than that, so a TransferSpec that grows much larger would make this
         // case fail until the sizes are raised.
         EXPECT_EQ(t.store.SaveTransferSpec(SpecOfSize("a", 10)), TransferSpecStore::SaveResult::kSaved);
       },
       true},
      {"a replacement that does not fit keeps the entry",
       [](TimedStore& t) {
         // The replacement needs 1000 bytes more while half of `one` is free, so it is refused as
         // long as `one` stays below 2000. The old entry must survive the refusal, which means the
         // store may not drop it before it knows that the new one fits.
         EXPECT_EQ(t.store.SaveTransferSpec(SpecOfSize("a", 2000)), TransferSpecStore::SaveResult::kBytesBound);
         EXPECT_EQ(t.store.GetTransferSpec("a")->DownloadName.size(), 1000u);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for two and a half specs; entries enough for many.
    TimedStore timed(60, 100, 2 * one + one / 2);
    ASSERT_EQ(timed.store.SaveTransferSpec(SpecOfSize("a", 1000)), TransferSpecStore::SaveResult::kSaved);
    ASSERT_EQ(timed.store.SaveTransferSpec(SpecOfSize("b", 1000)), TransferSpecStore::SaveResult::kSaved);
    EXPECT_EQ(timed.store.Bytes(), 2 * one);
    // A third spec would bring the total to three times `one`, above the bound of two and a half.
    // With 100 entries allowed, the byte bound is the one that refuses.
    EXPECT_EQ(timed.store.SaveTransferSpec(SpecOfSize("c", 1000)), TransferSpecStore::SaveResult::kBytesBound);
    EXPECT_FALSE(timed.store.GetTransferSpec("c").has_value());
    c.make_room(timed);
    EXPECT_EQ(timed.store.SaveTransferSpec(SpecOfSize("c", 1000)) == TransferSpecStore::SaveResult::kSaved,
              c.admitted);
    EXPECT_LE(timed.store.Bytes(), 2 * one + one / 2);
  }
}

TEST(TransferSpecStore, ASpecAsLargeAsTheBoundFitsOnlyAnEmptyStore) {
  // The bound equals the weight of one particular spec to the byte, so the saves below test the
  // exact edge.
  const std::size_t bound = HeldBytes(SpecOfSize("x", 5000));
  TimedStore timed(60, 100, bound);
  // The store is still empty here: a spec heavier than the whole bound is refused whatever else is
  // held.
  EXPECT_EQ(timed.store.SaveTransferSpec(SpecOfSize("big", 5001)), TransferSpecStore::SaveResult::kBytesBound);
  EXPECT_EQ(timed.store.SaveTransferSpec(SpecOfSize("x", 5000)), TransferSpecStore::SaveResult::kSaved);
  EXPECT_EQ(timed.store.Bytes(), bound);
  // Even a spec without a download name has the fixed size of its structure, so nothing more fits
  // once the bound is reached exactly.
  EXPECT_EQ(timed.store.SaveTransferSpec(SpecOfSize("y", 0)), TransferSpecStore::SaveResult::kBytesBound);
  timed.store.Clear();
  EXPECT_EQ(timed.store.Bytes(), 0u);
}

// Beyond either bound a submission fails the same way: the client is told
// the store is full; the log says which bound.
TEST(TransferService, FullStoreOfSpecsOrBytesThrowsUnavailable) {
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::size_t max_bytes;
    const char* cause;
  };
  // Measured with an empty id, while the service stores the spec under a 36-character one, so the
  // stored spec weighs more than this. The extra half in the byte bound leaves room for the id but
  // not for a second spec.
  const std::size_t one = HeldBytes(SpecOfSize("", 100));
  // Each case leaves the other bound wide open, so the cause reported can come from just the one
  // under test.
  for (const Case& c : {Case{"entries", 1, kDefaultSpecStoreMaxBytes, "holds its bound of entries"},
                        Case{"bytes", 100, one + one / 2, "holds its bound of bytes"}}) {
    SCOPED_TRACE(c.name);
    TransferSpecStore store;
    store.SetLimits(std::chrono::seconds(60), c.max_entries, c.max_bytes);
    TransferService service(store);
    const std::string first = service.SaveTransferSpec(SpecOfSize("", 100));
    try {
      service.SaveTransferSpec(SpecOfSize("", 100));
      // Without this line a save that wrongly succeeds would skip the catch block, and its checks
      // with it, and go unnoticed there.
      ADD_FAILURE() << "saved beyond the bound";
    } catch (const SpecStoreUnavailable& e) {
      EXPECT_STREQ(e.what(), "Too many transfer specs are waiting to be downloaded. Try again later.");
      EXPECT_NE(e.Cause().find(c.cause), std::string::npos) << e.Cause();
    }
    // One removal must give back both the entry and its bytes, since the save that follows runs
    // under either bound.
    EXPECT_TRUE(service.RemoveTransferSpec(first));
    EXPECT_NO_THROW(service.SaveTransferSpec(SpecOfSize("", 100)));
  }
}

TEST(TransferService, FullStoreThrowsUnavailable) {
  TransferSpecStore store;
  store.SetLimits(std::chrono::seconds(60), 1);
  TransferService service(store);
  std::string first = service.SaveTransferSpec(TransferSpec{});
  try {
    service.SaveTransferSpec(TransferSpec{});
    ADD_FAILURE() << "a full store took a spec";
  } catch (const SpecStoreUnavailable& e) {
    // Told apart from a shared store out of reach in the refusal metrics.
    EXPECT_EQ(e.reason(), SpecStoreUnavailable::Reason::kFull);
  }
  // The refused spec must leave nothing behind; the size still counts only the first one.
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(service.RemoveTransferSpec(first));
  EXPECT_NO_THROW(service.SaveTransferSpec(TransferSpec{}));
}

// "<t>/<i>", the name that marks submission i of thread t. Appended piece by
// piece: in a Release build GCC 12 reports a false -Wrestrict on
// `std::to_string(t) + "/" + std::to_string(i)`.
std::string SubmissionName(int t, int i) {
  std::string name = std::to_string(t);
  name += '/';
  name += std::to_string(i);
  return name;
}

TEST(TransferService, ConcurrentSubmissionsAreEachConsumedOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  TransferSpecStore store;
  TransferService service(store);
  // The outer vector gets its full size up front and each submitter appends to its own inner
  // vector, so the ids need no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The jthreads join when this block ends, so every id is in place before the consumers start
    // reading.
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          TransferSpec spec;
          spec.DownloadName = SubmissionName(t, i);
          ids[t].push_back(service.SaveTransferSpec(spec));
        }
      });
    }
  }
  // Every thread tries to consume every id, as racing downloads would: look
  // it up, then remove it; only the remover that gets true owns it.
  std::vector<std::atomic<int>> owners(kThreads * kPerThread);
  // Each submission has its own slot in owners, at t * kPerThread + i: submission 5 of thread 2
  // counts at 605. Mismatches are counted here and checked after the threads have joined.
  std::atomic<int> mismatches = 0;
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kThreads; ++c) {
      consumers.emplace_back([&] {
        for (int t = 0; t < kThreads; ++t) {
          for (int i = 0; i < kPerThread; ++i) {
            const std::string& id = ids[t][i];
            auto spec = service.GetTransferSpec(id);
            // An empty lookup means that another consumer has already removed the spec, which is a
            // normal outcome of the race.
            if (!spec) continue;
            // The id and the name must belong to the same submission; a mix of two specs would
            // show up here.
            if (spec->ID != id ||
                spec->DownloadName != SubmissionName(t, i)) {
              ++mismatches;
            }
            // Several consumers may hold a copy of the same spec at this point. The removal
            // decides between them, so a lookup alone must not count as ownership.
            if (service.RemoveTransferSpec(id)) ++owners[t * kPerThread + i];
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 8 threads with 300 submissions each must give 2400 different ids; a repeated one would make
  // the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t k = 0; k < owners.size(); ++k) {
    // Zero would mean a spec that nobody could consume, and two or more that a single submission
    // was handed to several downloads.
    ASSERT_EQ(owners[k].load(), 1) << "entry " << k;
  }
}

}  // namespace
}  // namespace gw::transfer
