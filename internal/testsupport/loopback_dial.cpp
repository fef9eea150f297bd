/*
 * Gives two dials that meet on a secret the two ends of a socket pair, each wrapped so that it
 * ends with its dial's context. Cancellation, Close and destruction all go through one cancel
 * function, whose callback closes the inner connection.
 */
#include "internal/testsupport/loopback_dial.h"

#include "internal/base/context.h"

namespace kestry::testsupport {
namespace {

// An end that closes when the context it was dialled under ends, as a native
// link's stream ends with the dial's context.
class ContextBoundConn final : public chat::Conn {
 public:
  ContextBoundConn(const base::ContextPtr& parent, chat::ConnPtr inner) : inner_(std::move(inner)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    // The callback holds its own reference to the inner connection and none to this object, so it
    // does not depend on the wrapper still existing.
    ctx_->OnCancel([inner = inner_] { inner->Close(); });
  }
  ~ContextBoundConn() override { cancel_(); }

  base::Result<size_t> Read(base::MutableByteView buf) override { return inner_->Read(buf); }
  base::Error Write(base::ByteView data, size_t* written) override {
    return inner_->Write(data, written);
  }
  void Close() override { cancel_(); }
  void SetDeadline(chat::Deadline t) override { inner_->SetDeadline(t); }
  void SetReadDeadline(chat::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(chat::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  const chat::ConnPtr inner_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

}  // namespace

chat::Dial LoopbackDialer::Dial() {
  // The returned function captures this, so the dialer must outlive every engine that holds it.
  return [this](const base::ContextPtr& ctx, base::ByteView secret, bool initiator) {
    return dial(ctx, secret, initiator);
  };
}

base::Result<chat::ConnPtr> LoopbackDialer::dial(const base::ContextPtr& ctx, base::ByteView secret,
                                                 bool initiator) {
  ++attempts_;
  if (unreachable_) return base::Error::New("LOOPBACK_UNREACHABLE");
  KESTRY_ASSIGN_OR_RETURN(chat::ConnPtr end, meeting_.Meet(ctx, secret, initiator, [this] {
    auto pair = chat::SocketPair();
    // One pair serves both callers, so it counts twice; a pair that could not be created adds
    // nothing.
    if (pair.ok()) connected_ += 2;
    return pair;
  }));
  return chat::ConnPtr(std::make_shared<ContextBoundConn>(ctx, std::move(end)));
}

}  // namespace kestry::testsupport
