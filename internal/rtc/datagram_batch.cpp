#include "internal/rtc/datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestry::rtc::ice {
namespace {

// The kernel's bounds on one segmented send: 64 segments, and what fits in
// one IP datagram. The receiving side of the ICE library reads at most
// 65535 bytes at once, which this stays under as well.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507 - 8;

constexpr size_t kRecordHeader = 13;
constexpr size_t kStunHeader = 20;
constexpr uint8_t kStunCookie[4] = {0x21, 0x12, 0xa4, 0x42};

// The size of the DTLS record `bytes` starts with (13-byte header, content
// type 20..63, a length that fits); 0 if it does not start with one.
size_t RecordLength(base::ByteView bytes) {
  if (bytes.size() < kRecordHeader || bytes[0] < 20 || bytes[0] > 63) return 0;
  const size_t len = (size_t(bytes[11]) << 8) | bytes[12];
  return len > bytes.size() - kRecordHeader ? 0 : kRecordHeader + len;
}

// The size of the STUN message `bytes` starts with (first two bits zero,
// the magic cookie, a body of whole 4-byte words that fits); 0 if none.
size_t StunMessageLength(base::ByteView bytes) {
  if (bytes.size() < kStunHeader || (bytes[0] & 0xc0) != 0) return 0;
  if (!std::equal(kStunCookie, kStunCookie + 4, bytes.begin() + 4)) return 0;
  const size_t len = (size_t(bytes[2]) << 8) | bytes[3];
  if (len % 4 != 0 || len > bytes.size() - kStunHeader) return 0;
  return kStunHeader + len;
}

// The size of the record or STUN message `bytes` starts with; 0 if none.
size_t UnitLength(base::ByteView bytes) {
  if (size_t n = StunMessageLength(bytes)) return n;
  return RecordLength(bytes);
}

// Whether `bytes` is whole records and STUN messages back to back; `steps`
// counts the ones looked at.
bool Whole(base::ByteView bytes, size_t& steps) {
  size_t off = 0;
  while (off < bytes.size()) {
    ++steps;
    const size_t n = UnitLength(bytes.subspan(off));
    if (n == 0) return false;
    off += n;
  }
  return true;
}

// Hands on the records and STUN messages of `bytes`, which is whole ones.
void Deliver(base::ByteView bytes, const std::function<void(base::ByteView record)>& record,
             const std::function<void(base::ByteView message)>& stun) {
  size_t off = 0;
  while (off < bytes.size()) {
    base::ByteView rest = bytes.subspan(off);
    if (size_t n = StunMessageLength(rest)) {
      stun(rest.first(n));
      off += n;
    } else {
      n = RecordLength(rest);
      record(rest.first(n));
      off += n;
    }
  }
}

// Whether a record or a STUN message may begin `bytes`, going by its first
// bytes only (its length may be what is wrong): a record's content type
// and the first byte of every DTLS version, or STUN's magic cookie.
bool MayBeginUnit(base::ByteView bytes) {
  if (bytes.size() >= kRecordHeader && bytes[0] >= 20 && bytes[0] <= 63 && bytes[1] == 0xfe) {
    return true;
  }
  return bytes.size() >= kStunHeader && (bytes[0] & 0xc0) == 0 &&
         std::equal(kStunCookie, kStunCookie + 4, bytes.begin() + 4);
}

// The most datagrams the kernel merges into one read: 64 for a device's
// receive offload, 128 for a segmented send on the same host.
constexpr size_t kMostMerged = 128;
// How many records and messages finding a read's datagram size may look
// at: far more than a read with damaged datagrams among honest ones needs,
// a bound for a hostile one.
constexpr size_t kSizeSearchSteps = 32768;

// The datagram size of a coalesced read that is not whole records and
// messages. The kernel merges only datagrams of one size, the last one
// possibly shorter, and does not say which size (the ICE library reads the
// socket); so this is the size at which the most datagrams of the read are
// whole, the smaller on a tie (counting bytes instead would favour a size
// at which a damaged length swallows its neighbours). Tried are the sizes at
// which a datagram could begin: where the records read from the start end,
// and wherever the bytes look like the start of one. 0 when no datagram is
// whole at any of them.
size_t DatagramSize(base::ByteView read) {
  const size_t total = read.size();
  size_t best = 0, best_whole = 0, steps = 0;
  // Where the records and messages read from the start of the read end,
  // the next of them at or after the size tried.
  size_t boundary = UnitLength(read);
  for (size_t size = std::max<size_t>(1, (total + kMostMerged - 1) / kMostMerged);
       size < total && steps < kSizeSearchSteps; ++size) {
    while (boundary != 0 && boundary < size) {
      const size_t n = UnitLength(read.subspan(boundary));
      boundary = n == 0 ? 0 : boundary + n;
    }
    if (size != boundary && !MayBeginUnit(read.subspan(size))) continue;
    // Stops once the datagrams left could not make up the difference.
    size_t whole = 0, left = (total + size - 1) / size;
    for (size_t off = 0; off < total && whole + left > best_whole; off += size, --left) {
      if (Whole(read.subspan(off, std::min(size, total - off)), steps)) ++whole;
    }
    if (whole > best_whole) {
      best_whole = whole;
      best = size;
    }
  }
  return best;
}

}  // namespace

bool SegmentationOffered(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

struct SendBatch::HookSource {
  GSource source;
  SendBatch* batch;
};

SendBatch::SendBatch(GMainContext* ctx, SendOne fallback) : fallback_(std::move(fallback)) {
  static GSourceFuncs funcs = {&SendBatch::Prepare, nullptr, nullptr, nullptr, nullptr, nullptr};
  hook_ = g_source_new(&funcs, sizeof(HookSource));
  reinterpret_cast<HookSource*>(hook_)->batch = this;
  // Prepared first in every iteration, whatever else is ready.
  g_source_set_priority(hook_, G_PRIORITY_HIGH);
  g_source_attach(hook_, ctx);
  buf_.reserve(kBatchDatagrams * 1500);
  sizes_.reserve(kBatchDatagrams);
}

SendBatch::~SendBatch() {
  g_source_destroy(hook_);
  g_source_unref(hook_);
  if (socket_) g_object_unref(socket_);
}

// Called by the loop before it polls: the iteration that just ran produced
// all it will, so its datagrams leave together now.
gboolean SendBatch::Prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  reinterpret_cast<HookSource*>(source)->batch->Flush();
  return FALSE;
}

void SendBatch::SetPath(GSocket* socket, const struct sockaddr* remote, socklen_t remote_len) {
  Flush();
  ClearPath();
  if (socket == nullptr || remote_len == 0 || remote_len > sizeof remote_) return;
  socket_ = G_SOCKET(g_object_ref(socket));
  fd_ = g_socket_get_fd(socket_);
  // A kernel without segmentation offload (before 4.18) does not know the
  // option at all; one that knows it may still refuse a send on some path,
  // which `SendFrom` finds out.
  if (offload_ && !SegmentationOffered(fd_)) offload_ = false;
  std::memcpy(&remote_, remote, remote_len);
  remote_len_ = remote_len;
}

void SendBatch::ClearPath() {
  Flush();
  if (socket_) g_object_unref(socket_);
  socket_ = nullptr;
  fd_ = -1;
  remote_len_ = 0;
}

void SendBatch::Add(base::ByteView datagram) {
  // The ICE library closes the sockets it owns when it is done with them;
  // a closed one is never written again (its number may be reused).
  if (socket_ && g_socket_is_closed(socket_)) ClearPath();
  if (fd_ < 0) {
    fallback_(datagram.data(), datagram.size());
    return;
  }
  buf_.insert(buf_.end(), datagram.begin(), datagram.end());
  sizes_.push_back(datagram.size());
  if (sizes_.size() >= kBatchDatagrams) Flush();
}

void SendBatch::Flush() {
  if (sizes_.empty()) return;
  if (fd_ >= 0 && !g_socket_is_closed(socket_)) {
    SendQueued();
  } else {
    size_t off = 0;
    for (size_t n : sizes_) {
      fallback_(buf_.data() + off, n);
      off += n;
    }
  }
  buf_.clear();
  sizes_.clear();
}

void SendBatch::SendQueued() { SendFrom(0); }

void SendBatch::BuildMessages(size_t from) {
  // One message per run of equal-sized datagrams (a shorter one may end the
  // run): the kernel cuts it back into those datagrams. Without offload,
  // one message per datagram.
  iov_.resize(sizes_.size());
  msgs_.clear();
  control_.assign(sizes_.size() * CMSG_SPACE(sizeof(uint16_t)), 0);
  size_t off = 0;
  for (size_t i = 0; i < sizes_.size(); ++i) {
    iov_[i].iov_base = buf_.data() + off;
    iov_[i].iov_len = sizes_[i];
    off += sizes_[i];
  }
  for (size_t i = from; i < sizes_.size();) {
    const size_t seg = sizes_[i];
    size_t n = 1, bytes = seg;
    if (offload_) {
      while (i + n < sizes_.size() && n < kMaxSegments &&
             bytes + sizes_[i + n] <= kMaxSegmentedBytes && sizes_[i + n] <= seg) {
        bytes += sizes_[i + n];
        const bool shorter = sizes_[i + n] < seg;
        ++n;
        if (shorter) break;  // only the last segment may be short
      }
    }
    struct mmsghdr m {};
    m.msg_hdr.msg_name = &remote_;
    m.msg_hdr.msg_namelen = remote_len_;
    m.msg_hdr.msg_iov = &iov_[i];
    m.msg_hdr.msg_iovlen = n;
    if (n > 1) {
      uint8_t* ctl = control_.data() + msgs_.size() * CMSG_SPACE(sizeof(uint16_t));
      m.msg_hdr.msg_control = ctl;
      m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = uint16_t(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    msgs_.push_back(m);
    i += n;
  }
}

void SendBatch::SendFrom(size_t from) {
  BuildMessages(from);
  size_t first = 0;
  while (first < msgs_.size()) {
    const size_t sent = SendMessages(first);
    first += sent;
    if (sent != 0) continue;
    const int err = errno;
    if (offload_ && msgs_[first].msg_hdr.msg_iovlen > 1 &&
        (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      // This path cannot segment (no checksum offload on the device, an old
      // kernel): from here on one datagram per message, starting with the
      // ones this message held.
      offload_ = false;
      SendFrom(size_t(msgs_[first].msg_hdr.msg_iov - iov_.data()));
      return;
    }
    // The socket buffer is full: like a full queue on the path, the rest is
    // lost here and SCTP retransmits it.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return;
    // Refused for this message only (an ICMP error from an earlier one):
    // the others still go.
    ++first;
  }
}

size_t SendBatch::SendMessages(size_t first) {
  int n;
  do {
    n = sendmmsg(fd_, &msgs_[first], unsigned(msgs_.size() - first), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  ++send_calls_;
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) datagrams_sent_ += msgs_[first + size_t(i)].msg_hdr.msg_iovlen;
  return size_t(n);
}

size_t ReadBatch::Read(int fd) {
  if (msgs_.empty()) {
    buf_.resize(slots_ * kSlotBytes);
    iov_.resize(slots_);
    msgs_.resize(slots_);
    from_.resize(slots_);
    sizes_.resize(slots_);
  }
  for (size_t i = 0; i < slots_; ++i) {
    iov_[i] = {buf_.data() + i * kSlotBytes, kSlotBytes};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs_.data(), unsigned(slots_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  ++calls_;
  if (n <= 0) return 0;
  // Reads cut short are dropped; the others keep their slots, in order.
  size_t kept = 0;
  for (size_t i = 0; i < size_t(n); ++i) {
    if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    if (kept != i) {
      std::memmove(buf_.data() + kept * kSlotBytes, buf_.data() + i * kSlotBytes, msgs_[i].msg_len);
      from_[kept] = from_[i];
    }
    sizes_[kept] = msgs_[i].msg_len;
    ++kept;
  }
  return kept;
}

bool ReadBatch::From(size_t i, const struct sockaddr_storage& addr) const {
  const auto& f = from_[i];
  if (f.ss_family != addr.ss_family) return false;
  if (f.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(f);
    const auto& b = reinterpret_cast<const sockaddr_in&>(addr);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (f.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(f);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(addr);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

bool IsBindingRequest(base::ByteView message) {
  return message.size() >= 2 && message[0] == 0x00 && message[1] == 0x01;
}

bool EnableCoalescedReads(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool SplitRead(base::ByteView read, const std::function<void(base::ByteView record)>& record,
               const std::function<void(base::ByteView message)>& stun) {
  size_t steps = 0;
  if (Whole(read, steps)) {
    Deliver(read, record, stun);
    return true;
  }
  // Some datagram of it is not whole: each datagram on its own, so only
  // the ones that are not whole are dropped.
  if (const size_t size = DatagramSize(read)) {
    for (size_t off = 0; off < read.size(); off += size) {
      const base::ByteView datagram = read.subspan(off, std::min(size, read.size() - off));
      if (Whole(datagram, steps)) Deliver(datagram, record, stun);
    }
  }
  return false;
}

bool ForEachRecord(base::ByteView read, const std::function<void(base::ByteView record)>& fn) {
  size_t off = 0;
  while (off < read.size()) {
    const size_t n = RecordLength(read.subspan(off));
    if (n == 0) return false;
    fn(read.subspan(off, n));
    off += n;
  }
  return true;
}

}  // namespace kestry::rtc::ice
