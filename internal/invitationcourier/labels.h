// Fixed texts of invitation parts.
#ifndef KESTRY_INTERNAL_INVITATIONCOURIER_LABELS_H_
#define KESTRY_INTERNAL_INVITATIONCOURIER_LABELS_H_

#include <array>
#include <string_view>

namespace kestry::invitationcourier {

// "type" of every part.
inline constexpr std::string_view kPartType = "kestry.invitation-part.v1";
// The pairing routes a courier may serve.
inline constexpr std::array<std::string_view, 5> kRoutes = {"/ssh", "/tunnel", "/screen", "/remote",
                                                            "/sessions"};

}  // namespace kestry::invitationcourier

#endif  // KESTRY_INTERNAL_INVITATIONCOURIER_LABELS_H_
