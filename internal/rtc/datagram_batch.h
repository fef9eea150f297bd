// Datagrams in batches on the ICE transport's selected UDP socket.
//
// Sending: the network thread encrypts one DTLS record per SCTP packet, and
// a single iteration of its loop (one wake-up: a batch of SACKs read, a
// batch of sends posted) produces dozens of them. `SendBatch` gathers them
// and hands them to the kernel together just before the loop goes back to
// waiting: one `sendmmsg` carrying runs of equal-sized datagrams as UDP
// segmentation offload where the kernel takes it. Every datagram on the
// wire keeps its size; only the number of system calls and of trips through
// the stack per datagram falls.
//
// Receiving: the same socket accepts coalesced reads (UDP_GRO), so one read
// may bring several datagrams back to back; `SplitRead` splits such a read
// back into the DTLS records and STUN messages of its datagrams.
//
// Threads: everything runs on the connection's network thread (or after it
// is gone, before the context is freed).
#ifndef KESTRY_INTERNAL_RTC_DATAGRAM_BATCH_H_
#define KESTRY_INTERNAL_RTC_DATAGRAM_BATCH_H_

#include <gio/gio.h>
#include <glib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/base/bytes.h"

namespace kestry::rtc::ice {

// Most datagrams one batch holds before it is sent at once.
inline constexpr size_t kBatchDatagrams = 64;

class SendBatch {
 public:
  // Sends one datagram the ordinary way (through the ICE agent); used while
  // there is no selected UDP socket, e.g. for a relayed pair.
  using SendOne = std::function<void(const uint8_t* data, size_t len)>;

  // Hooks a flush into every iteration of `ctx`, run before it waits.
  SendBatch(GMainContext* ctx, SendOne fallback);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // The selected pair: its local socket (a reference is kept) and the
  // remote address. What is queued goes out first, on the old path.
  void SetPath(GSocket* socket, const struct sockaddr* remote, socklen_t remote_len);
  // No selected socket: datagrams go through `fallback` from now on.
  void ClearPath();
  // Queues a copy of one datagram; a full batch is sent at once.
  void Add(base::ByteView datagram);
  // Sends what is queued.
  void Flush();

  // Counters for tests: send calls made and datagrams they carried.
  size_t send_calls() const { return send_calls_; }
  size_t datagrams_sent() const { return datagrams_sent_; }
  // Whether segmentation offload is (still) tried.
  bool offload() const { return offload_; }
  // Tests: sends each datagram on its own message (no offload).
  void DisableOffloadForTesting() { offload_ = false; }

 private:
  struct HookSource;
  static gboolean Prepare(GSource* source, gint* timeout);
  void SendQueued();
  void BuildMessages(size_t from);
  void SendFrom(size_t from);
  // Sends messages [first, msgs_.size()); returns how many went.
  size_t SendMessages(size_t first);

  GSource* hook_ = nullptr;
  const SendOne fallback_;
  GSocket* socket_ = nullptr;
  int fd_ = -1;
  struct sockaddr_storage remote_ {};
  socklen_t remote_len_ = 0;
  bool offload_ = true;
  std::vector<uint8_t> buf_;
  std::vector<size_t> sizes_;
  std::vector<struct iovec> iov_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<uint8_t> control_;
  size_t send_calls_ = 0;
  size_t datagrams_sent_ = 0;
};

// Reads a UDP socket a batch at a time: one `recvmmsg` takes what up to
// `slots` reads would, each slot with room for a whole coalesced read.
// The buffers are made on the first read.
class ReadBatch {
 public:
  explicit ReadBatch(size_t slots = kReadSlots) : slots_(slots) {}
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  // Most reads one batch takes, and the room of each.
  static constexpr size_t kReadSlots = 16;
  static constexpr size_t kSlotBytes = 65536;

  // Reads what is there without waiting: how many reads the batch now
  // holds (0: none, or an error). A read cut short (larger than a slot) is
  // left out.
  size_t Read(int fd);
  base::ByteView datagram(size_t i) const { return {buf_.data() + i * kSlotBytes, sizes_[i]}; }
  // Whether read `i` came from `addr` (the same family, address and port).
  bool From(size_t i, const struct sockaddr_storage& addr) const;
  size_t slots() const { return slots_; }
  // System calls made.
  size_t calls() const { return calls_; }

 private:
  const size_t slots_;
  std::vector<uint8_t> buf_;
  std::vector<struct iovec> iov_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct sockaddr_storage> from_;
  std::vector<size_t> sizes_;
  size_t calls_ = 0;
};

// Whether the kernel knows segmentation offload (UDP_SEGMENT) for this UDP
// socket. A path may still refuse it per send (no checksum offload on the
// device, a socket that sends without checksums).
bool SegmentationOffered(int fd);

// Asks the kernel to hand this socket coalesced reads (several datagrams of
// one sender in one read). False if it refused. The kernel merges only
// datagrams of one sender whose sizes allow it (equal, a shorter last one),
// and the ICE library looks at the first bytes of a read only: what it does
// not see is split out by `SplitRead`. Set it only once the connectivity
// checks have chosen a pair.
bool EnableCoalescedReads(int fd);

// Whether a whole STUN message (as `SplitRead` hands on) is a binding
// request.
bool IsBindingRequest(base::ByteView message);

// Calls `fn` for each DTLS record of `read` in order (13-byte header with a
// content type of 20..63 and a length that fits). Stops at the first bytes
// that are not one and returns false; true when the whole read was records.
bool ForEachRecord(base::ByteView read, const std::function<void(base::ByteView record)>& fn);

// Splits a read into DTLS records (`record`) and whole STUN messages
// (`stun`), in order. The ICE library looks at the start of a read only, so
// a STUN message that was merged behind records (the kernel merges a
// shorter last datagram into a train of equal ones), or a record behind a
// STUN message, reaches us here and nowhere else. Each datagram of a
// coalesced read stands alone: one that is not whole records and messages
// is dropped, and only it. Returns true when the whole read was split,
// false when something was dropped.
bool SplitRead(base::ByteView read, const std::function<void(base::ByteView record)>& record,
               const std::function<void(base::ByteView message)>& stun);

}  // namespace kestry::rtc::ice

#endif  // KESTRY_INTERNAL_RTC_DATAGRAM_BATCH_H_
