// Frame packets both ways. The input, read as a packet, must never crash
// the reader, and what it accepts lies within the input. The input, taken
// as a frame (sequence 4, codec 1, key 1, width 2, height 2, then the data;
// a raw frame's width follows from its data), must come back from the
// writer and the reader unchanged whenever it is a frame the reader takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/desktopconnection/framepacket.h"

namespace {

namespace dc = kestry::desktopconnection;
namespace sv = kestry::screenvideo;
using kestry::base::ByteView;

void Check(bool ok) {
  if (!ok) std::abort();
}

void AsPacket(ByteView in) {
  auto header = dc::ReadFramePacketHeader(in);
  auto whole = dc::ReadFramePacket(in);
  auto key = dc::ReadFramePacket(in, true);
  Check(!whole.ok() || header.ok());
  Check(!key.ok() || (whole.ok() && key->Key));
  if (whole.ok()) {
    Check(whole->Data.data() == in.data() + dc::FramePacketHeader);
    Check(whole->Data.size() + dc::FramePacketHeader == in.size());
    Check(whole->Width > 0 && whole->Height > 0);
  }
}

void AsFrame(ByteView in) {
  constexpr size_t kHead = 10;
  if (in.size() <= kHead) return;
  sv::Frame f;
  f.Sequence = kestry::base::GetUint32(&in[0]);
  f.Codec = in[4] % 6;
  f.Key = in[5] & 1;
  f.Width = kestry::base::GetUint16(&in[6]);
  f.Height = kestry::base::GetUint16(&in[8]);
  ByteView data = in.subspan(kHead);
  if (f.Codec == sv::CodecRaw) {
    f.Height = 1 + f.Height % 8;
    f.Width = static_cast<int64_t>(data.size() / 4 / f.Height);
    data = data.first(static_cast<size_t>(f.Width * f.Height * 4));
  }
  f.Data.assign(data.begin(), data.end());
  const bool valid =
      f.Width > 0 && f.Height > 0 && f.Width * f.Height <= sv::MaxPixels && !f.Data.empty();
  const kestry::base::Bytes packet = dc::TerminalFramePacket(f);
  auto read = dc::ReadFramePacket(packet);
  Check(read.ok() == valid);
  if (!read.ok()) return;
  Check(read->Sequence == f.Sequence && read->Width == f.Width && read->Height == f.Height &&
        read->Codec == f.Codec && read->Key == f.Key);
  Check(read->Data.size() == f.Data.size() &&
        std::equal(read->Data.begin(), read->Data.end(), f.Data.begin()));
  Check(dc::ReadFramePacket(packet, true).ok() == f.Key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  AsPacket(in);
  AsFrame(in);
  return 0;
}
