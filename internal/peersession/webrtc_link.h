// PeerLink over the real WebRTC peer, and the session opener the share
// command calls with its Peer and payload Channel.
//
// Threads: as link.h says; the adapters only forward to the peer and its
// channels, which lock themselves, and keep no state of their own.
#ifndef KESTRY_INTERNAL_PEERSESSION_WEBRTC_LINK_H_
#define KESTRY_INTERNAL_PEERSESSION_WEBRTC_LINK_H_

#include <memory>
#include <string_view>

#include "internal/payload/payload.h"
#include "internal/peersession/link.h"
#include "internal/peersession/session.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::peersession {

// Borrows `peer` (never closes it).
std::shared_ptr<PeerLink> NewWebRTCLink(std::shared_ptr<webrtcpeer::Peer> peer);

// OpenWithOptions over a direct Peer and its open payload channel; a missing
// context, peer or channel gives ErrState. `channel` must outlive the call.
base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<webrtcpeer::Peer> peer,
                                                       payload::Channel* channel,
                                                       std::string_view role, Options options);

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_WEBRTC_LINK_H_
