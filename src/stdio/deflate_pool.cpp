#include "stdio/deflate_pool.h"

#include <algorithm>
#include <exception>

#include "base/cpu.h"
#include "wire/zip_writer.h"

namespace gw::stdio {
DeflatePool::~DeflatePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Submit no longer runs, so workers_ stays as it is.
  for (auto& worker : workers_) worker.join();
}

bool DeflatePool::Parallel() { return base::UsableCores() > 1; }

void DeflatePool::Submit(std::shared_ptr<DeflateBlock> block, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    // Started here rather than at start-up: a gateway that never deflates a
    // large entry keeps no idle threads, and none exist before it forks.
    if (workers_.empty()) {
      if (threads_ == 0) threads_ = base::UsableCores();
      workers_.reserve(threads_);
      for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    }
    queue_.push_back({std::move(block), std::move(done)});
  }
  ready_.notify_one();
}

void DeflatePool::Work() {
  BlockDeflater deflater;  // this thread's engines, kept from block to block
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    DeflateBlock& b = *job.block;
    try {
      b.error.clear();
      b.output_size = deflater.Deflate(b.level, std::string_view(b.input).substr(0, b.dictionary), b.data(),
                                       b.last, b.output, b.crc);
    } catch (const std::exception& e) {
      b.error = e.what();
      b.output_size = 0;
    }
    // The block is the submitter's again from here on.
    auto done = std::move(job.done);
    job.block.reset();
    if (done) done();
  }
}

}  // namespace gw::stdio
