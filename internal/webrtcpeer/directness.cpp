// Directness validation: a peer is "direct" only once the selected candidate
// pair has been inspected; a relayed pair fails the peer.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

namespace {

// An address as 16 bytes (IPv4 and IPv4-mapped IPv6 as ::ffff:a.b.c.d).
struct Address {
  std::array<uint8_t, 16> b{};
  // Set for IPv4-mapped IPv6 too, so the tests below apply the IPv4 ranges to both spellings.
  bool v4 = false;
};

// Text beginning 10. and its mapped IPv6 form end up with identical bytes: ff ff at 10 and 11, the
// four IPv4 bytes from 12. Anything that is not a literal address, such as a host name, yields no
// value. The copy gives inet_pton the terminated string it needs.
std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(&a.b[12], &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.b.data(), &v6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.b.data(), kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

// IPv4 reserves the whole 127 block for loopback, while IPv6 has the single address ::1.
bool IsLoopback(const Address& a) {
  if (a.v4) return a.b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

// The mask on the second byte accepts 172.16 to 172.31: 31 & 0xf0 is 16, 32 & 0xf0 is 32. For
// IPv6, 0xfe folds fc and fd together, the unique local range.
bool IsPrivate(const Address& a) {
  if (a.v4) {
    const uint8_t* p = &a.b[12];
    return p[0] == 10 || (p[0] == 172 && (p[1] & 0xf0) == 16) || (p[0] == 192 && p[1] == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;
}

// The IPv6 range is ten bits wide, so the second byte runs from 0x80 to 0xbf; 0xbf & 0xc0 is 0x80,
// 0xc0 & 0xc0 is not.
bool IsLinkLocalUnicast(const Address& a) {
  if (a.v4) return a.b[12] == 169 && a.b[13] == 254;
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

// An IPv4 address has ff at bytes 10 and 11, so its test must start at byte 12.
bool IsUnspecified(const Address& a) {
  size_t from = a.v4 ? 12 : 0;
  for (size_t i = from; i < 16; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool IsMulticast(const Address& a) {
  if (a.v4) return (a.b[12] & 0xf0) == 0xe0;
  return a.b[0] == 0xff;
}

bool IsLimitedBroadcast(const Address& a) {
  return a.v4 && a.b[12] == 255 && a.b[13] == 255 && a.b[14] == 255 && a.b[15] == 255;
}

// Private addresses pass this test, so ConnectionPath rules them out separately before calling an
// address internet.
bool IsGlobalUnicast(const Address& a) {
  return !IsUnspecified(a) && !IsLoopback(a) && !IsMulticast(a) && !IsLinkLocalUnicast(a) &&
         !IsLimitedBroadcast(a);
}

bool IsDirectCandidateType(const std::string& type) {
  return type == "host" || type == "srflx" || type == "prflx";
}

// Identifies a candidate by all these fields together, so a change in just one, such as the port,
// makes a different key and calls for a new validation.
std::string CandidateKey(const rtc::IceCandidate& c) {
  return c.foundation + "|" + std::to_string(c.priority) + "|" + std::to_string(c.port) + "|" +
         c.protocol + "|" + c.type + "|" + c.address + "|" + std::to_string(c.component) + "|" +
         c.related_address + "|" + std::to_string(c.related_port) + "|" + c.tcp_type;
}

std::string CandidatePairKey(const rtc::CandidatePair& pair) {
  return CandidateKey(pair.local) + "<->" + CandidateKey(pair.remote);
}

}  // namespace

// The order of the tests matters: both ends must be loopback or both private or link-local, but
// one public end is enough for "internet". A private end with a public one is "internet"; a
// loopback end with a private one matches nothing and falls to "direct", as does an address that
// cannot be parsed.
std::string ConnectionPath(std::string_view local_address, std::string_view remote_address) {
  auto l = ParseAddress(local_address);
  auto r = ParseAddress(remote_address);
  if (!l || !r) return "direct";
  if (IsLoopback(*l) && IsLoopback(*r)) return "loopback";
  auto private_or_link = [](const Address& a) { return IsPrivate(a) || IsLinkLocalUnicast(a); };
  if (private_or_link(*l) && private_or_link(*r)) return "private";
  auto internet = [&](const Address& a) { return !private_or_link(a) && IsGlobalUnicast(a); };
  if (internet(*l) || internet(*r)) return "internet";
  return "direct";
}

base::Result<Peer::PairInspection> Peer::SelectedCandidatePairState() const {
  if (!pc_) return ErrSelectedCandidatePairUnavailable;
  auto pair = pc_->SelectedCandidatePair();
  if (!pair) return ErrSelectedCandidatePairUnavailable;
  const std::string& local_type = pair->local.type;
  const std::string& remote_type = pair->remote.type;
  // Relay is tested first and has its own error because ValidateDirectness fails the peer on that
  // one at once, while it retries after the others.
  if (local_type == "relay" || remote_type == "relay") return ErrTURNRelayCandidateRejected;
  if (!IsDirectCandidateType(local_type) || !IsDirectCandidateType(remote_type)) {
    return ErrUnsupportedCandidateType;
  }
  PairInspection out;
  // Starts from a copy of the current state, so Kind and Generation are whatever the peer has now;
  // ValidateDirectness overwrites both before publishing.
  out.state = State();
  out.state.LocalCandidateType = local_type;
  out.state.RemoteCandidateType = remote_type;
  out.state.ConnectionPath = ConnectionPath(pair->local.address, pair->remote.address);
  out.key = CandidatePairKey(*pair);
  return out;
}

base::Result<webrtcpeer::State> Peer::SelectedCandidatePair() const {
  auto r = SelectedCandidatePairState();
  if (!r.ok()) return r.error();
  return r->state;
}

// Moves an open channel's peer to validating and starts a thread to inspect the pair. Runs started
// earlier are not interrupted: the new serial makes them stale, and they leave without publishing
// when they next check it.
void Peer::StartValidation() {
  uint64_t serial;
  uint32_t generation;
  {
    base::MutexLock lock(mu_);
    if (!channel_ || channel_->ready_state() != rtc::DataChannelState::kOpen || FinalLocked()) {
      return;
    }
    serial = ++validation_serial_;
    generation = generation_;
    validated_pair_key_.clear();
    PublishLocked(MakeState(StateKind::kValidating, generation));
  }
  base::MutexLock lock(threads_mu_);
  // JoinValidations sets this flag under the same lock as it takes the list, so no thread can be
  // added after the list was taken.
  if (threads_closed_) return;
  // Reap the runs that have ended; the rest are joined by Close.
  for (auto it = validations_.begin(); it != validations_.end();) {
    // A set flag means the run's work is over, so this join does not wait for a validation in
    // progress.
    if (it->finished->load()) {
      it->thread.join();
      it = validations_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its list entry, so the flag stays valid when the vector moves its
  // elements.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  validations_.push_back(ValidationThread{std::thread([this, serial, generation, finished] {
                                            ValidateDirectness(serial, generation);
                                            finished->store(true);
                                          }),
                                          finished});
}

// Polls for a usable pair up to DirectnessAttempts times, pausing between tries. It ends in one of
// three ways: direct, peer failed on a relay, or directness unverified. A run overtaken by a newer
// serial, a new generation or a final state just returns.
void Peer::ValidateDirectness(uint64_t serial, uint32_t generation) {
  auto current = [&] {
    base::MutexLock lock(mu_);
    return validation_serial_ == serial && generation_ == generation && !FinalLocked();
  };
  for (int attempt = 0; attempt < DirectnessAttempts; ++attempt) {
    if (!current()) return;
    auto inspection = SelectedCandidatePairState();
    if (inspection.ok()) {
      base::MutexLock lock(mu_);
      // The inspection ran without the lock, so the run may have become stale meanwhile. Checking
      // and publishing under one hold keeps an old result from replacing a newer state.
      if (validation_serial_ != serial || generation_ != generation || FinalLocked()) return;
      validated_pair_key_ = inspection->key;
      webrtcpeer::State s = inspection->state;
      s.Kind = StateKind::kDirect;
      s.Generation = generation;
      s.Reason.clear();
      PublishLocked(std::move(s));
      return;
    }
    if (base::Is(inspection.error(), ErrTURNRelayCandidateRejected)) {
      Fail(ErrTURNRelayCandidateRejected);
      return;
    }
    // The pause also ends when the peer is done, so a closing peer need not sit out the retry
    // interval.
    if (done_.WaitFor(timings_.DirectnessRetry)) return;
  }
  {
    base::MutexLock lock(mu_);
    if (validation_serial_ != serial || generation_ != generation || FinalLocked()) return;
    PublishLocked(MakeState(StateKind::kDirectnessUnverified, generation,
                            ErrSelectedCandidatePairUnavailable.text()));
  }
  // Called after `mu_` is released. The peer itself is not failed here, and a later pair change
  // can start another validation.
  CloseAllStreams(ErrDirectnessUnverified);
}

// Asks the stack for the pair in use now instead of relying on the last change event; the query is
// made before `mu_` is taken.
bool Peer::StillValidated() const {
  auto pair = pc_->SelectedCandidatePair();
  if (!pair) return false;
  std::string key = CandidatePairKey(*pair);
  base::MutexLock lock(mu_);
  return state_.Kind == StateKind::kDirect && !key.empty() && key == validated_pair_key_;
}

// A repeated event for the validated pair is ignored while the state is direct. In any other state
// even the same pair starts a new run, which supersedes the one in progress.
void Peer::OnSelectedCandidatePairChange(const rtc::CandidatePair& pair) {
  std::string key = CandidatePairKey(pair);
  bool same;
  {
    base::MutexLock lock(mu_);
    same = state_.Kind == StateKind::kDirect && !key.empty() && key == validated_pair_key_;
  }
  if (!same) StartValidation();
}

// Threads are taken out under the lock and joined without it, so a run that needs `threads_mu_`
// can still finish. It must not be called from a validation thread, which would then join itself.
void Peer::JoinValidations() {
  std::vector<ValidationThread> runs;
  std::thread watcher;
  {
    base::MutexLock lock(threads_mu_);
    threads_closed_ = true;
    runs.swap(validations_);
    watcher.swap(v2_watcher_);
  }
  for (auto& r : runs) r.thread.join();
  if (watcher.joinable()) watcher.join();
}

}  // namespace kestry::webrtcpeer
