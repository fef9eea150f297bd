/*
 * Agrees on the SSH profile between the two ends of a pairing, then marks the pairing as claimed.
 * The creator sends the profile its own connection uses and waits for an acknowledgement, while
 * the other end receives it, applies it and answers. Both then make the same locked update to the
 * entry.
 */
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/defer.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/desktoppairing/internal.h"

namespace kestry::desktoppairing {

base::Error Manager::sshProfile(const base::ContextPtr& parent, const std::string& id,
                                const std::shared_ptr<Entry>& e, payload::MessageChannel& channel,
                                bool creator) {
  // One bound for the whole exchange, the sends included.
  auto [ctx, cancel] = base::WithTimeout(parent, options_.ProfileBound);
  auto done = base::Defer([cancel = cancel] { cancel(); });
  auto receive = [&, ctx = ctx]() -> base::Result<std::string> {
    auto message = channel.Incoming().Pop(*ctx);
    if (!message.ok()) {
      if (base::Is(message.error(), base::ErrQueueClosed)) return ErrSSHProfileClosed;
      return message.error();
    }
    return std::string(base::AsText(message->view()));
  };
  if (creator) {
    KESTRY_ASSIGN_OR_RETURN(desktopconnection::Snapshot snap, connections_->State(id));
    const std::string_view profile = snap.Terminal ? ProfileTerminal : ProfileService;
    KESTRY_RETURN_IF_ERROR(channel.Send(*ctx, base::AsBytes(profile)));
    KESTRY_ASSIGN_OR_RETURN(std::string reply, receive());
    if (reply != ProfileAck) return ErrSSHProfileVersionMismatch;
  } else {
    KESTRY_ASSIGN_OR_RETURN(std::string profile, receive());
    if (profile != ProfileService && profile != ProfileTerminal) {
      return ErrSSHProfileVersionMismatch;
    }
    // Applied before the acknowledgement is sent, so a creator that receives it knows that the
    // other end accepted the profile.
    KESTRY_RETURN_IF_ERROR(connections_->SelectSSHJoin(id, profile == ProfileTerminal));
    KESTRY_RETURN_IF_ERROR(channel.Send(*ctx, base::AsBytes(ProfileAck)));
  }
  base::MutexLock lock(e->mu);
  // Tested under the same lock as the claim, so an exchange that finishes at or after the expiry
  // leaves the entry unclaimed.
  if (now() >= e->expires) return ErrInvitationExpired;
  e->claimed = true;
  e->view.Phase = "confirming";
  e->view.CanRetry = false;
  ClearOffer(e->view, true);
  e->closeShortLocked();
  return {};
}

}  // namespace kestry::desktoppairing
