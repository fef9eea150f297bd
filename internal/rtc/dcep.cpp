/*
 * Converts data-channel open messages between the Open struct and their big-endian wire form, and
 * builds the one-byte ack. EncodeOpen writes a 12-byte fixed head, then the label and protocol
 * bytes; ParseOpen pulls the same fields back in the same order through Reader, whose position
 * moves only when a read succeeds. The two must change together, since field order is the only
 * thing that ties them.
 */
#include "internal/rtc/dcep.h"

#include <limits>

namespace kestry::rtc::dcep {
namespace {

// A bounded reader: every read is checked, callers never index the buffer.
class Reader {
 public:
  explicit Reader(base::ByteView b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.size() - pos_ < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = uint16_t(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    // Each byte is widened before shifting: left as a promoted int, a first byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    v = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 |
        uint32_t(b_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  bool Text(size_t n, std::string& out) {
    if (b_.size() - pos_ < n) return false;
    out.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool Done() const { return pos_ == b_.size(); }

 private:
  base::ByteView b_;
  // Never exceeds b_.size(), so the unsigned subtractions in the length checks cannot wrap.
  size_t pos_ = 0;
};

void Put16(base::Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void Put32(base::Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

base::Bytes EncodeOpen(const Open& open) {
  uint8_t type = kReliable;
  uint32_t reliability = 0;
  // Tests presence, not value, so a limit of 0 still selects partial reliability. If both limits
  // are set, retransmits wins and the lifetime is not sent.
  if (open.max_retransmits) {
    type = kPartialRexmit;
    reliability = *open.max_retransmits;
  } else if (open.max_packet_lifetime_ms) {
    type = kPartialTimed;
    reliability = *open.max_packet_lifetime_ms;
  }
  if (!open.ordered) type |= kUnorderedBit;
  base::Bytes out;
  out.reserve(12 + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(type);
  Put16(out, open.priority);
  Put32(out, reliability);
  Put16(out, uint16_t(open.label.size()));
  Put16(out, uint16_t(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

base::Result<Open> ParseOpen(base::ByteView msg) {
  Reader r(msg);
  uint8_t kind = 0, type = 0;
  uint16_t label_len = 0, protocol_len = 0;
  uint32_t reliability = 0;
  Open open;
  // Short-circuiting keeps the reads in wire order, and both lengths are known before the texts
  // they size. Done() refuses trailing bytes.
  if (!r.U8(kind) || kind != kMessageOpen || !r.U8(type) || !r.U16(open.priority) ||
      !r.U32(reliability) || !r.U16(label_len) || !r.U16(protocol_len) ||
      !r.Text(label_len, open.label) || !r.Text(protocol_len, open.protocol) || !r.Done()) {
    return ErrDcepInvalid;
  }
  open.ordered = (type & kUnorderedBit) == 0;
  // Reliability parameters above 16 bits are clamped: the channel API speaks
  // 16-bit limits, as browsers do.
  uint16_t param = uint16_t(std::min<uint32_t>(reliability, std::numeric_limits<uint16_t>::max()));
  // With the unordered bit masked off, 0x81 selects the same case as 0x01.
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kPartialRexmit:
      open.max_retransmits = param;
      break;
    case kPartialTimed:
      open.max_packet_lifetime_ms = param;
      break;
    default:
      return ErrDcepInvalid;
  }
  return open;
}

base::Bytes EncodeAck() { return base::Bytes{kMessageAck}; }

}  // namespace kestry::rtc::dcep
