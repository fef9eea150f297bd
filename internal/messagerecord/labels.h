// Wire constants of the message-record ratchet. Both ends must use these
// exact bytes.
#ifndef KESTRY_INTERNAL_MESSAGERECORD_LABELS_H_
#define KESTRY_INTERNAL_MESSAGERECORD_LABELS_H_

#include <string_view>

namespace kestry::messagerecord {

// The label inside every ratchet step's info.
inline constexpr std::string_view RecordLabel = "KestryRecord-v1";
// The last four bytes of every step's info.
inline constexpr std::string_view StepLabel = "step";

static_assert(RecordLabel.size() == 15);
static_assert(StepLabel.size() == 4);

}  // namespace kestry::messagerecord

#endif  // KESTRY_INTERNAL_MESSAGERECORD_LABELS_H_
