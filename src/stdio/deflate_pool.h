// The deflate workers that all downloads share: a large ZIP entry is cut
// into blocks that these threads deflate side by side (BlockDeflater) while
// the download's coroutine reads on and sends the finished blocks in order.
// No Asio here: a finished block calls its `done` on the worker, which is
// where the download posts itself a wake-up to its own executor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gw::stdio {

// One block of an entry and, once deflated, its result. The submitter fills
// `input` (the dictionary, then the data) and owns the block again once it
// is done; while the block is out, the worker alone touches it.
struct DeflateBlock {
  int level = 1;
  std::string input;            // dictionary bytes, then data bytes
  std::size_t input_size = 0;   // bytes of input in use
  std::size_t dictionary = 0;   // leading bytes of input that only prime the window
  bool last = false;            // ends the entry's deflate stream

  std::string output;           // deflated data in its first output_size bytes
  std::size_t output_size = 0;
  uint32_t crc = 0;             // CRC-32 of the data (not the dictionary)
  std::string error;            // why deflate failed; empty on success

  std::string_view data() const { return std::string_view(input).substr(dictionary, input_size - dictionary); }
  std::string_view deflated() const { return std::string_view(output).substr(0, output_size); }
};

class DeflatePool {
 public:
  // `threads` workers (0: one per core the process may use when the first
  // block comes), started with the first block.
  explicit DeflatePool(unsigned threads) : threads_(threads) {}
  // Lets the queued blocks finish, then joins the workers.
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // Whether deflating beside the caller can pay: the process may use more
  // than one core (on one, the blocks' priming and the thread hops are pure
  // cost).
  static bool Parallel();

  // Queues `block`; a worker deflates it (setting output or error) and then
  // calls `done` on its own thread. Blocks of one entry may finish in any
  // order. Never throws but for memory.
  void Submit(std::shared_ptr<DeflateBlock> block, std::function<void()> done);

 private:
  struct Job {
    std::shared_ptr<DeflateBlock> block;
    std::function<void()> done;
  };
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  unsigned threads_;
  std::vector<std::thread> workers_;  // started by the first Submit
};

}  // namespace gw::stdio
