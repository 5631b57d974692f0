#include "wire/line_reader.h"

#include "base/assert.h"

namespace gw::wisp {
namespace {

// A line once long keeps its string's capacity after it is cleared; beyond
// this much the capacity is returned, so that an idle connection holds only
// what an ordinary line needs.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

bool LineBudget::Take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > total_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void LineBudget::Give(std::size_t n) {
  const std::size_t before = used_.fetch_sub(n);
  // An unsigned wrap here would close every connection as over budget.
  GW_ASSERT(before >= n, "more unfinished-line bytes given back than were taken");
}

LineReader::~LineReader() { budget_.Give(line_.size()); }

void LineReader::Release() {
  budget_.Give(line_.size());
  if (line_.capacity() > kKeptCapacity) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

LineReader::Status LineReader::Feed(std::string_view data,
                                    const std::function<void(const std::string&)>& on_line) {
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    const std::string_view piece = data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1);
    data.remove_prefix(piece.size());
    Status failure = Status::kOk;
    if (piece.size() > max_line_ - line_.size()) {
      failure = Status::kLineTooLong;
    } else if (!budget_.Take(piece.size())) {
      failure = Status::kOverBudget;
    }
    if (failure != Status::kOk) {
      Release();
      return failure;
    }
    line_.append(piece);
    if (lf == std::string_view::npos) break;
    on_line(line_);
    Release();
  }
  return Status::kOk;
}

}  // namespace gw::wisp
