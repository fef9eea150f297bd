// Pieces shared by the files of this unit; not part of its interface.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_INTERNAL_H_
#define KESTRY_INTERNAL_SCREENVIDEO_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo::internal {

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
