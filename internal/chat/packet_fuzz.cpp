// Frames as a peer may send them: the 4-byte length and the text go through
// the reader of a real connection. Whatever it accepts must encode again into
// a packet that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/chat/conn.h"
#include "internal/chat/wire.h"

namespace {

namespace chat = kestry::chat;

// The input as the whole stream, then its end.
class Bytes final : public chat::Conn {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  kestry::base::Result<size_t> Read(kestry::base::MutableByteView buf) override {
    if (at_ >= size_) return chat::ErrEndOfStream;
    const size_t n = std::min(buf.size(), size_ - at_);
    std::copy(data_ + at_, data_ + at_ + n, buf.data());
    at_ += n;
    return n;
  }
  kestry::base::Error Write(kestry::base::ByteView, size_t*) override {
    return chat::ErrConnClosed;
  }
  void Close() override {}
  void SetDeadline(chat::Deadline) override {}
  void SetReadDeadline(chat::Deadline) override {}
  void SetWriteDeadline(chat::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<Bytes>(data, size);
  chat::Wire wire(conn);
  for (int i = 0; i < 4; ++i) {
    auto p = wire.read();
    if (!p.ok()) break;
    auto again = chat::DecodePacket(chat::EncodePacket(*p));
    if (!again.ok() || !(*again == *p)) abort();
  }
  return 0;
}
