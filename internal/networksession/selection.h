// Targets of a network-sharing session: the selection token the workspace
// writes when the user picks services, and the rules every target list
// meets on both ends.
#ifndef KESTRY_INTERNAL_NETWORKSESSION_SELECTION_H_
#define KESTRY_INTERNAL_NETWORKSESSION_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/networkbinding/networkbinding.h"

namespace kestry::networksession {

inline const base::Error ErrTargetInvalid = base::Error::New("NETWORK_TARGET_INVALID");
inline const base::Error& ErrTargetCount = networkbinding::ErrTargetCount;
inline const base::Error ErrDurationInvalid = base::Error::New("NETWORK_DURATION_INVALID");

inline constexpr size_t MaxTargets = 128;
inline constexpr size_t MaxSelectionBytes = 12000;
inline constexpr std::string_view SelectionPrefix = "network.v1:";

// Session lifetimes in minutes.
inline constexpr int DurationDefault = 0;
inline constexpr int Duration1Hour = 60;
inline constexpr int Duration1Day = 1440;
inline constexpr int Duration72Hours = 4320;
inline constexpr int DurationForever = -1;

struct Selection {
  std::vector<std::string> targets;
  bool allowRemote = false;
  int minutes = 0;
  // Validate's verdict on the targets, or the token's own error.
  base::Error err;
};

// Reads "network.v1:" + JSON (a list of targets, or an object with
// "targets", "allowRemote", "minutes" and "networkMinutes"), at most 12000
// bytes in all.
Selection ParseSelectionWithDuration(std::string_view endpoint);

// 1 to 128 entries, each a numeric loopback or private IPv4 or bracketed
// IPv6 address (a zone allowed) with a port other than 0, none repeated.
base::Error Validate(const std::vector<std::string>& targets);

}  // namespace kestry::networksession

#endif  // KESTRY_INTERNAL_NETWORKSESSION_SELECTION_H_
