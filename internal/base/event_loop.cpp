// One thread waiting in epoll for every descriptor and timer it serves. Work from other threads
// arrives through an eventfd-woken queue.
#include "internal/base/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kestry::base {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Error EventLoop::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return ErrEventLoopFailed;
  started_ = true;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return ErrEventLoopFailed;
  epoll_event ev{};
  // Edge-triggered: every write reports it once more, so the loop never
  // reads it back (one system call less per wake-up); what a wake-up is for
  // is the queue, which the loop takes after every wait.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 0;  // the wake-up; watches count from 1
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return ErrEventLoopFailed;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return Error();
}

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  Wake();
  if (!thread_.joinable()) return;
  thread_.join();
  // What was still registered or posted is dropped here, off the loop
  // thread, so that its captures (descriptors among them) are released.
  std::deque<std::function<void()>> posted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted.swap(posted_);
  }
  posted.clear();
  watches_.clear();
  timers_.clear();
  timer_order_.clear();
}

// The loop takes the whole queue, and clears wake_pending_, under mu_ once
// per iteration, after its wait. So a post that finds wake_pending_ set
// lands in the queue before the next take, and that take comes: the post
// that set the flag either wrote the eventfd after setting it (a wait that
// has not reported that write yet returns for it, and a take follows) or
// was made on the loop thread, which then does not block before its next
// take.
bool EventLoop::Post(std::function<void()> fn) {
  const bool here = InLoop();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    posted_.push_back(std::move(fn));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = !here;
    }
  }
  if (here) {
    posted_here_ = true;
  } else if (wake) {
    post_wakes_.fetch_add(1, std::memory_order_relaxed);
    Wake();
  }
  return true;
}

bool EventLoop::InLoop() const { return std::this_thread::get_id() == loop_thread_.load(); }

void EventLoop::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0 && errno == EAGAIN) {
    // The counter, never read, is full (after some 2^64 wake-ups): emptied,
    // and the write that reports this wake-up made again.
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

uint64_t EventLoop::Watch(int fd, uint32_t events, Handler handler) {
  const uint64_t token = next_token_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watches_[token] = Watched{fd, std::make_shared<Handler>(std::move(handler))};
  return token;
}

bool EventLoop::Modify(uint64_t token, uint32_t events) {
  auto it = watches_.find(token);
  if (it == watches_.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.fd, &ev) == 0;
}

void EventLoop::Unwatch(uint64_t token) {
  auto it = watches_.find(token);
  if (it == watches_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

uint64_t EventLoop::After(TimePoint at, std::function<void()> fn) {
  const uint64_t id = next_timer_++;
  timers_[id] = std::move(fn);
  timer_order_.emplace(at, id);
  return id;
}

void EventLoop::CancelTimer(uint64_t id) { timers_.erase(id); }

int EventLoop::NextTimeoutMS() {
  while (!timer_order_.empty() && !timers_.count(timer_order_.begin()->second)) {
    timer_order_.erase(timer_order_.begin());
  }
  if (timer_order_.empty()) return -1;
  const auto left = timer_order_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a timer is never run before its time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

void EventLoop::RunDueTimers() {
  const TimePoint now = Clock::now();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    const uint64_t id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }
}

void EventLoop::Run() {
  loop_thread_ = std::this_thread::get_id();
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, posted_here_ ? 0 : NextTimeoutMS());
    if (n < 0 && errno != EINTR) {
      // Nothing posted from now on would run: refuse it instead.
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == 0) continue;  // the wake-up: the queue is taken below
      // A handler earlier in this batch may have removed this watch.
      auto it = watches_.find(token);
      if (it == watches_.end()) continue;
      std::shared_ptr<Handler> handler = it->second.handler;
      (*handler)(events[i].events);
    }
    std::deque<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_) break;
      posted.swap(posted_);
      wake_pending_ = false;
    }
    posted_here_ = false;
    for (auto& fn : posted) fn();
    posted.clear();
    RunDueTimers();
  }
  loop_thread_ = std::thread::id();
  done_.Set();
}

}  // namespace kestry::base
