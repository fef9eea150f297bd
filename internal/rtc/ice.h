// The pieces of the ICE transport that stand apart from the connection's
// state: credentials drawn from the random source, the STUN server a
// configuration names, candidates as libnice describes them, and the
// buffers of the socket the selected pair uses.
//
// Threads: pure functions, callable anywhere, except
// `EnlargeSelectedSocketBuffers`, which runs on the network thread.
#ifndef KESTRY_INTERNAL_RTC_ICE_H_
#define KESTRY_INTERNAL_RTC_ICE_H_

#include <nice/agent.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc::ice {

using RandomFunc = std::function<base::Error(base::MutableByteView)>;

// The ufrag and password of one ICE generation.
struct IceCredentials {
  std::string ufrag, pwd;
};

// Fresh credentials (8 and 24 characters), or ErrEngine if `random` (empty:
// the system's CSPRNG) fails.
base::Result<IceCredentials> RandomIceCredentials(const RandomFunc& random);
// A session id for the descriptions' o= line, or ErrEngine.
base::Result<uint64_t> RandomSessionId(const RandomFunc& random);

struct StunServer {
  std::string host;
  uint16_t port = 3478;
};
// The first STUN server of the configuration (TURN URLs are skipped);
// ErrIceServerInvalid for a URL that is neither.
base::Result<std::optional<StunServer>> PickStunServer(const Configuration& config);
// An IPv4 address for `host`, waiting at most a couple of seconds for the
// resolver; absent when there is none.
std::optional<std::string> ResolveBounded(const std::string& host);
bool IsIpLiteral(const std::string& host);

IceCandidate FromNice(const NiceCandidate* c);

// The reply to a STUN binding request the ICE library never saw (it came
// inside a coalesced read, see `SplitRead`), as the library would give it:
// checked against our credentials (`local`), with `from` as the mapped
// address. Absent for anything else — a response, an indication, a request
// for other credentials, or one whose role clashes with ours (the library
// settles that on the retransmission it does see).
std::optional<base::Bytes> AnswerBindingRequest(base::ByteView request, const IceCredentials& local,
                                                const struct sockaddr_storage& from,
                                                socklen_t from_len, bool controlling);

// Gives the socket of the selected pair room for several round trips at
// full rate; said once per process when the kernel caps it.
void EnlargeSelectedSocketBuffers(NiceAgent* agent, guint stream_id);

}  // namespace kestry::rtc::ice

#endif  // KESTRY_INTERNAL_RTC_ICE_H_
