// Offer and answer between two engines in one process, with gathering
// complete on each side before its description is handed over, so no
// candidate needs trickling.
#ifndef KESTRY_BENCH_RTC_NEGOTIATE_H_
#define KESTRY_BENCH_RTC_NEGOTIATE_H_

#include <chrono>

#include "internal/rtc/rtc.h"

namespace kestry::rtc::bench {

inline bool Negotiate(PeerConnection& a, PeerConnection& b) {
  using namespace std::chrono_literals;
  auto offer = a.CreateOffer();
  auto ga = a.GatheringComplete();
  if (!offer.ok() || a.SetLocalDescription(*offer)) return false;
  if (!ga->WaitFor(10s)) return false;
  if (b.SetRemoteDescription(*a.LocalDescription())) return false;
  auto answer = b.CreateAnswer();
  auto gb = b.GatheringComplete();
  if (!answer.ok() || b.SetLocalDescription(*answer)) return false;
  if (!gb->WaitFor(10s)) return false;
  return !a.SetRemoteDescription(*b.LocalDescription());
}

}  // namespace kestry::rtc::bench

#endif  // KESTRY_BENCH_RTC_NEGOTIATE_H_
