#include "http/watchdog.h"

namespace gw::http {

std::shared_ptr<Watchdog> Watchdog::Start(boost::asio::any_io_executor strand,
                                          boost::asio::ip::tcp::socket& socket) {
  return std::make_shared<Watchdog>(std::move(strand), socket);
}

void Watchdog::ExpireAfter(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) {
    ExpireNever();
    return;
  }
  ExpireAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

void Watchdog::ExpireAt(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!socket_ || expired_) return;
  if (deadline == Clock::time_point::max()) {
    if (armed_) timer_.cancel();
    armed_ = false;
    return;
  }
  // A timer armed for a later moment is re-armed; one armed for an earlier
  // moment simply finds the new deadline when it fires and waits again.
  if (armed_ && timer_.expiry() <= deadline) return;
  Arm();
}

void Watchdog::Arm() {
  timer_.expires_at(deadline_);  // cancels a pending wait, which re-arms
  armed_ = true;
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // re-armed or stopped
    self->armed_ = false;
    self->OnTimer();
  });
}

void Watchdog::OnTimer() {
  if (!socket_ || expired_ || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    Arm();
    return;
  }
  expired_ = true;
  boost::system::error_code ignored;
  socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->cancel(ignored);
}

void Watchdog::Stop() {
  socket_ = nullptr;
  armed_ = false;
  timer_.cancel();
}

}  // namespace gw::http
