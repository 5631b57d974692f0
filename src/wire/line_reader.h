// Cuts a management connection's bytes into lines while bounding what the
// unfinished lines may hold: each connection has a share, and all of them
// together draw on one budget. Pure logic: the server feeds it what it reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace gw::wisp {

// Bytes held by unfinished lines, across connections. Thread-safe.
class LineBudget {
 public:
  explicit LineBudget(std::size_t total) : total_(total) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Takes `n` bytes; false (and nothing taken) when that would pass the total.
  bool Take(std::size_t n);
  void Give(std::size_t n);
  std::size_t InUse() const { return used_.load(); }
  std::size_t Total() const { return total_; }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

class LineReader {
 public:
  enum class Status {
    kOk,
    kLineTooLong,  // the unfinished line passed the connection's share
    kOverBudget,   // the budget of all connections had no room for it
  };

  // A line of up to `max_line` bytes ("\n" included) is handed out whole.
  LineReader(LineBudget& budget, std::size_t max_line) : budget_(budget), max_line_(max_line) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Hands every line that `data` completes to `on_line`, "\n" included, and
  // keeps the rest as the unfinished line. Stops at the first failure: the
  // connection must then end, and the reader holds nothing any more. An
  // exception from `on_line` leaves the reader usable only for destruction.
  Status Feed(std::string_view data, const std::function<void(const std::string&)>& on_line);

  std::size_t Unfinished() const { return line_.size(); }

 private:
  void Release();

  LineBudget& budget_;
  const std::size_t max_line_;
  std::string line_;
};

}  // namespace gw::wisp
