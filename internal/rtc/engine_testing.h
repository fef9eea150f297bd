// Seams into the engine for its own tests.
#ifndef KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_
#define KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_

#include <functional>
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

// How many times the connection's ICE ran its checks again after a round
// found no working pair before any pair had worked.
int IceCheckRetries(PeerConnection& pc);

}  // namespace kestry::rtc::test_seams

#endif  // KESTRY_INTERNAL_RTC_ENGINE_TESTING_H_
