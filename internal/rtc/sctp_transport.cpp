#include "internal/rtc/sctp_transport.h"

#include <usrsctp.h>

namespace kestry::rtc::sctp {

std::shared_ptr<Transport> Transport::New(std::weak_ptr<engine::NetLoop> loop, Options opts,
                                          WriteFn write) {
  std::shared_ptr<Transport> t(new Transport(std::move(loop), opts, std::move(write)));
  Acquire();
  t->acquired_ = true;
  t->addr_ = Register(t->weak_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(t->addr_));
  return t;
}

Transport::Transport(std::weak_ptr<engine::NetLoop> loop, Options opts, WriteFn write)
    : loop_(std::move(loop)), opts_(opts), write_(std::move(write)) {}

Transport::~Transport() { Detach(); }

base::Error Transport::Start(uint16_t remote_port) {
  if (!assoc_) {
    assoc_ = std::make_unique<Association>(addr_, *upper_, opts_.mtu, opts_.heartbeat,
                                           opts_.max_message);
  }
  return assoc_->Start(remote_port);
}

void Transport::Input(base::ByteView packet) {
  if (assoc_) assoc_->Input(packet);
}

void Transport::Read() {
  if (assoc_) assoc_->Read();
}

Association::SendResult Transport::Send(uint16_t sid, uint32_t ppid, base::ByteView payload,
                                        const Association::SendOptions& opts) {
  return assoc_->Send(sid, ppid, payload, opts);
}

bool Transport::ResetStream(uint16_t sid) { return assoc_ && assoc_->ResetStream(sid); }

bool Transport::Shutdown() { return assoc_ && assoc_->Shutdown(); }

void Transport::Close() {
  if (assoc_) assoc_->Close();
  if (addr_) usrsctp_deregister_address(reinterpret_cast<void*>(addr_));
}

void Transport::Detach() {
  assoc_.reset();
  if (addr_) {
    Unregister(addr_);
    addr_ = 0;
  }
  if (acquired_) {
    Release();
    acquired_ = false;
  }
}

void Transport::OnSctpOutput(uint8_t* packet, size_t len) {
  auto loop = loop_.lock();
  if (!loop) return;
  if (loop->OnLoopThread()) {
    write_(base::ByteView(packet, len));
    return;
  }
  // From the runtime's timer thread: the packet leaves from the network
  // thread.
  loop->Post([w = weak_from_this(), p = base::Bytes(packet, packet + len)] {
    if (auto t = w.lock()) t->write_(p);
  });
}

void Transport::OnSctpUpcall() {
  if (upcall_posted_.exchange(true)) return;
  auto loop = loop_.lock();
  if (!loop) return;
  loop->Post([w = weak_from_this()] {
    auto t = w.lock();
    if (!t) return;
    t->upcall_posted_ = false;
    if (t->upper_) t->upper_->OnSctpReady();
  });
}

}  // namespace kestry::rtc::sctp
