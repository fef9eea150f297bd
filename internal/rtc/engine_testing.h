// Seams into the engine for its own tests.
#ifndef KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_
#define KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc::test_seams {

// Drops the incoming DTLS datagrams `drop` returns true for, after they
// counted as signs of life for ICE: a peer whose path works but whose DTLS
// no longer answers. `drop` runs on the network thread. `pc` must come from
// `Api::NewPeerConnection`.
void DropIncomingDatagrams(PeerConnection& pc, std::function<bool(base::ByteView)> drop);

// Sends `datagrams` as they are, the way the connection sends its own: from
// the local socket of the selected pair to its remote, in one batch (runs
// of equal sizes go as one segmented send). Returns once they were handed
// to the kernel. `pc` must come from `Api::NewPeerConnection`.
void SendDatagrams(PeerConnection& pc, std::vector<base::Bytes> datagrams);

// Holds the connection's network thread: once it has sent the datagrams it
// had gathered, it waits until the returned function is called. Returns
// once the thread is held. Work posted meanwhile runs after the release, in
// one batch.
std::function<void()> HoldNetworkThread(PeerConnection& pc);

// The selected socket's reads in batches: the `recvmmsg` calls made on it,
// and whether it is read that way now (ice_transport.h).
struct BatchReading {
  size_t calls = 0;
  bool active = false;
};
BatchReading BatchReads(PeerConnection& pc);

// Where the connection's SCTP association stands, for a test to print when
// it fails: its sender's and receiver's queues, window, flight and timers,
// its pacer, and the process's stack (timers due, counts of time-outs and
// retransmissions), read on the network thread. If that thread does not
// answer within `within`, says so (with what the stack shows from here).
// `pc` must come from `Api::NewPeerConnection`.
std::string DescribeSctp(PeerConnection& pc, std::chrono::milliseconds within);

// How many times the connection's ICE ran its checks again after a round
// found no working pair before any pair had worked.
int IceCheckRetries(PeerConnection& pc);

}  // namespace kestry::rtc::test_seams

#endif  // KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_
