#include "internal/rtc/pacer.h"

#include <algorithm>

namespace kestry::rtc {
namespace {

// Buffers kept for packets to come: a few pacing ticks' worth at any rate
// a path carries, at most 64 packets of the largest MTU (1 MiB).
constexpr size_t kSpareBuffers = 64;

}  // namespace

double Pacer::Cap() const {
  double burst = double(rate_) * std::chrono::duration<double>(opts_.max_burst).count();
  return std::max(burst, double(opts_.min_burst_bytes));
}

void Pacer::Refill(Clock::time_point now) {
  if (now > last_) {
    credit_ += double(rate_) * std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }
  // What accrued while packets waited is theirs: a tick that comes late
  // (a busy or starved thread) sends what was due by now. Only idle time
  // saves no more than the cap.
  if (queue_.empty()) credit_ = std::min(credit_, Cap());
}

void Pacer::SetRate(uint64_t rate, Clock::time_point now) {
  if (rate == rate_) return;
  Refill(now);  // what accrued so far, at the old rate
  rate_ = rate;
  if (queue_.empty()) credit_ = std::min(credit_, Cap());
}

std::optional<Pacer::Clock::duration> Pacer::Push(base::ByteView packet, Clock::time_point now,
                                                  const Out& out) {
  Refill(now);  // up to now the queue was as it was
  if (spare_.empty()) {
    queue_.emplace_back(packet.begin(), packet.end());
  } else {
    queue_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    queue_.back().assign(packet.begin(), packet.end());
  }
  queued_ += packet.size();
  return Send(out);
}

std::optional<Pacer::Clock::duration> Pacer::Release(Clock::time_point now, const Out& out) {
  Refill(now);
  return Send(out);
}

std::optional<Pacer::Clock::duration> Pacer::Send(const Out& out) {
  while (!queue_.empty()) {
    bool over = queued_ > opts_.max_queue_bytes;
    if (rate_ != 0 && credit_ <= 0 && !over) break;
    base::Bytes p = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= p.size();
    // Early releases at the bound still pay, down to one cap of debt, so
    // the schedule resumes behind them.
    if (rate_ != 0) credit_ = std::max(credit_ - double(p.size()), -Cap());
    out(p);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(p));
  }
  if (queue_.empty()) {
    credit_ = std::min(credit_, Cap());  // what is left over was not waited for
    return std::nullopt;
  }
  double wait = (1.0 - credit_) / double(rate_);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void Pacer::Clear() {
  queue_.clear();
  spare_.clear();
  queued_ = 0;
}

bool CarriesSctpData(base::ByteView packet) {
  constexpr uint8_t kData = 0, kIData = 64;
  size_t off = 12;  // common header
  while (off + 4 <= packet.size()) {
    uint8_t type = packet[off];
    if (type == kData || type == kIData) return true;
    size_t len = size_t(packet[off + 2]) << 8 | packet[off + 3];
    if (len < 4) return false;
    off += (len + 3) & ~size_t(3);
  }
  return false;
}

}  // namespace kestry::rtc
