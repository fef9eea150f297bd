// Carries one invitation text each way over an established payload channel,
// so that two paired devices can hand each other invitation and answer
// tokens without the users pasting them. Each text travels as up to nine
// JSON parts, every part naming the pairing route it belongs to:
//
//   KESTRY_ASSIGN_OR_RETURN(auto courier, invitationcourier::Courier::New(channel, "/ssh"));
//   KESTRY_RETURN_IF_ERROR(courier->Send(ctx, invitation));
//   KESTRY_ASSIGN_OR_RETURN(std::string answer, courier->Receive(ctx));
//
// Every part is encoded before the first one is sent: a text whose escaped
// parts would not fit in one message is refused and nothing goes out.
#ifndef KESTRY_INTERNAL_INVITATIONCOURIER_INVITATIONCOURIER_H_
#define KESTRY_INTERNAL_INVITATIONCOURIER_INVITATIONCOURIER_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/payload/message_channel.h"

namespace kestry::invitationcourier {

// What the courier runs over; the payload channel meets it.
using Channel = payload::MessageChannel;

inline constexpr size_t MaxTextBytes = 65536;
inline constexpr size_t MaxPartChars = 8000;
inline constexpr size_t MaxParts = 9;
// Largest part message a receiver accepts, and so the largest a sender
// writes.
inline constexpr size_t MaxPartMessageBytes = 12000;

inline const base::Error ErrConfigurationInvalid =
    base::Error::New("INVITATION_CONFIGURATION_INVALID");
inline const base::Error ErrSendInvalid = base::Error::New("INVITATION_SEND_INVALID");
inline const base::Error ErrAlreadyReceived = base::Error::New("INVITATION_ALREADY_RECEIVED");
inline const base::Error ErrEnvelopeInvalid = base::Error::New("INVITATION_ENVELOPE_INVALID");
// The channel's incoming queue ended before the whole text arrived.
inline const base::Error& ErrEndOfInput = base::ErrEOF;

// True when every byte is printable ASCII from '!' to '~'.
bool IsValidText(std::string_view text);

// The part messages of `text` in order: ceil(length / 8000) slices as compact
// JSON {"type","route","index","count","data"}. ErrSendInvalid for a text
// that is empty, longer than 65536 bytes or not valid text, or when any
// escaped part would exceed MaxPartMessageBytes.
base::Result<std::vector<std::string>> EncodeParts(std::string_view route, std::string_view text);

class Courier {
 public:
  // ErrConfigurationInvalid for a route other than the five, or no channel.
  static base::Result<std::unique_ptr<Courier>> New(std::shared_ptr<Channel> channel,
                                                    std::string_view route);
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // Sends the one text of this courier. ErrSendInvalid for a second call or
  // a text EncodeParts refuses (nothing is sent then); a channel send
  // failure closes the channel and is returned.
  base::Error Send(const base::Context& ctx, std::string_view text);
  // Receives the one text of the other side. ErrAlreadyReceived for a
  // second call; ErrEnvelopeInvalid (channel closed) for a bad, oversized,
  // out-of-order, wrong-route or wrong-count part or a text beyond 65536
  // bytes; the context's error (channel closed) when it ends; ErrEndOfInput
  // when the incoming queue closes.
  base::Result<std::string> Receive(const base::Context& ctx);
  // Closes the channel and returns its result.
  base::Error Close();

 private:
  Courier(std::shared_ptr<Channel> channel, std::string route)
      : channel_(std::move(channel)), route_(std::move(route)) {}

  const std::shared_ptr<Channel> channel_;
  const std::string route_;
  base::Mutex send_mu_;
  bool sent_ GUARDED_BY(send_mu_) = false;
  base::Mutex receive_mu_;
  bool received_ GUARDED_BY(receive_mu_) = false;
};

}  // namespace kestry::invitationcourier

#endif  // KESTRY_INTERNAL_INVITATIONCOURIER_INVITATIONCOURIER_H_
