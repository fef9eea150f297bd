// Pieces shared by the files of this unit; not part of its interface.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_INTERNAL_H_
#define KESTRY_INTERNAL_SCREENVIDEO_INTERNAL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo::internal {

// Runs an object's pass, from whichever thread kicks, one pass at a time: a
// kick during a pass makes that pass go round again instead of starting a
// second one. The hooks that kick hold the gate rather than the object, so
// that Close can stop the kicks and wait out a pass in progress before the
// object goes.
class passGate {
 public:
  explicit passGate(std::function<void()> pass) : pass_(std::move(pass)) {}

  static void Kick(const std::shared_ptr<passGate>& g) { g->Kick(); }
  void Kick() {
    {
      base::MutexLock lock(mu_);
      if (closed_) return;
      ++passes_;
    }
    if (kicks_.fetch_add(1) == 0) {
      int served = 1;
      for (;;) {
        pass_();
        const int left = kicks_.fetch_sub(served) - served;
        if (left == 0) break;
        served = left;
      }
    }
    base::MutexLock lock(mu_);
    if (--passes_ == 0 && closed_) idle_.Set();
  }
  // From here no pass starts; returns once none runs. Not from a pass.
  void Close() {
    {
      base::MutexLock lock(mu_);
      if (!closed_) {
        closed_ = true;
        if (passes_ == 0) idle_.Set();
      }
    }
    idle_.Wait();
  }

 private:
  const std::function<void()> pass_;
  std::atomic<int> kicks_{0};
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  int passes_ GUARDED_BY(mu_) = 0;  // kicks inside Kick
  base::Event idle_;                // set once closed with no kick inside
};

// Shortest text that reads back as the same double; non-finite values as 0.
std::string FormatFloat(double v);
base::json::Value FloatValue(double v);
base::json::Value OptionsValue(const Options& o);

// The members of one object taken by name, matching names that differ only
// in letter case; two members with one folded name, and members never taken,
// are refused.
class StrictObject {
 public:
  explicit StrictObject(const base::json::Value& v);
  // The member or nullptr (absent or null: Go keeps the default for null).
  const base::json::Value* Get(std::string_view key);
  base::Error Finish();
  base::Error status() const { return status_; }

 private:
  const base::json::Value* obj_;
  std::vector<bool> seen_;
  base::Error status_;
};

// Reads an "options" object over `*o`, strictly.
base::Error ReadOptionsStrict(const base::json::Value& v, Options* o);

// Reads the statistics JSON leniently: unknown members ignored, names
// matched in any letter case, the last of duplicate members kept.
base::Error ReadStatsLenient(std::string_view json, Stats* out);

}  // namespace kestry::screenvideo::internal

#endif  // KESTRY_INTERNAL_SCREENVIDEO_INTERNAL_H_
