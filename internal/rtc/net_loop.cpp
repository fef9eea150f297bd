#include "internal/rtc/net_loop.h"

#include <cstring>

#include "internal/base/sync.h"

namespace kestry::rtc::engine {

struct NetLoop::PostSource {
  GSource source;
  NetLoop* loop;
};

NetLoop::NetLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  static GSourceFuncs funcs = {&NetLoop::PreparePosted,
                               &NetLoop::CheckPosted,
                               &NetLoop::DispatchPosted,
                               nullptr,
                               nullptr,
                               nullptr};
  posted_source_ = g_source_new(&funcs, sizeof(PostSource));
  reinterpret_cast<PostSource*>(posted_source_)->loop = this;
  g_source_set_priority(posted_source_, G_PRIORITY_DEFAULT);
  g_source_attach(posted_source_, ctx_);
}

NetLoop::~NetLoop() {
  Join();
  g_source_destroy(posted_source_);
  g_source_unref(posted_source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void NetLoop::Start() {
  base::Event started;
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    g_main_context_push_thread_default(ctx_);
    started.Set();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  started.Wait();
}

// Every turn of the loop prepares every source before it polls (a source
// ready in a turn's prepare only makes that poll not wait), and the posted
// queue's prepare either finds work, and the poll does not wait, or arms
// the wake-up under the queue's lock. So a post either lands before that
// look, or finds the loop armed and wakes it; a post that finds it unarmed
// is seen by the look that comes before the next poll. A wake-up is written
// only for a loop that may be waiting, not for one busy with its turn.
bool NetLoop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    posted_.push_back(std::move(fn));
    wake = armed_;
    armed_ = false;
  }
  if (wake) g_main_context_wakeup(ctx_);
  return true;
}

gboolean NetLoop::PreparePosted(GSource* source, gint* timeout) {
  NetLoop* l = reinterpret_cast<PostSource*>(source)->loop;
  *timeout = -1;
  base::MutexLock lock(l->mu_);
  const bool ready = !l->posted_.empty();
  l->armed_ = !ready;
  return ready;
}

gboolean NetLoop::CheckPosted(GSource* source) {
  NetLoop* l = reinterpret_cast<PostSource*>(source)->loop;
  base::MutexLock lock(l->mu_);
  // The poll is over: the next look at the queue comes before the next one.
  l->armed_ = false;
  return !l->posted_.empty();
}

gboolean NetLoop::DispatchPosted(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<PostSource*>(source)->loop->RunPosted();
  return G_SOURCE_CONTINUE;
}

void NetLoop::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    base::MutexLock lock(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void NetLoop::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
  }
  g_main_loop_quit(loop_);
}

void NetLoop::Join() {
  if (!thread_.joinable()) return;
  g_main_loop_quit(loop_);
  thread_.join();
}

std::deque<std::function<void()>> NetLoop::TakeRest() {
  std::deque<std::function<void()>> rest;
  base::MutexLock lock(mu_);
  stopped_ = true;
  rest.swap(posted_);
  return rest;
}

guint NetLoop::AddTimeout(uint32_t ms, GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GSource* s = g_timeout_source_new(ms);
  g_source_set_callback(s, fn, data, destroy);
  guint id = g_source_attach(s, ctx_);
  g_source_unref(s);
  return id;
}

void NetLoop::RemoveSource(guint& id) {
  if (id == 0) return;
  if (GSource* s = g_main_context_find_source_by_id(ctx_, id)) g_source_destroy(s);
  id = 0;
}

guint NetLoop::LastSourceId() {
  GSource* probe = g_idle_source_new();
  const guint id = g_source_attach(probe, ctx_);
  g_source_destroy(probe);
  g_source_unref(probe);
  return id;
}

// GLib takes a source's descriptors out of the poll set while its callback
// runs, so that an iteration nested in the callback cannot dispatch it
// again, and puts them back afterwards. Each of the two changes signals the
// context's wake-up (an eventfd write), so every read of a socket cost two
// writes, one more turn of the loop whose poll returned at once for them,
// and a read of the eventfd. This context is only ever iterated by its
// thread's loop (and by the owner once the thread is gone), never inside a
// callback, so a socket's descriptor may as well stay in the poll set: its
// source is let recurse. GLib numbers a context's sources in the order they
// are attached, and names those of sockets "GSocket".
void NetLoop::KeepSocketSourcesPolled(guint after) {
  const guint last = LastSourceId();
  for (guint id = after + 1; id < last; ++id) {
    GSource* s = g_main_context_find_source_by_id(ctx_, id);
    if (s == nullptr) continue;
    const char* name = g_source_get_name(s);
    if (name != nullptr && std::strcmp(name, "GSocket") == 0) g_source_set_can_recurse(s, TRUE);
  }
}

}  // namespace kestry::rtc::engine
