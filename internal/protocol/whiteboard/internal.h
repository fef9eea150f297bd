// Steps shared by the stateless codec (whiteboard.cpp) and the sender and
// replica (replica.cpp). Not part of the unit's interface.
#ifndef KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_INTERNAL_H_
#define KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_INTERNAL_H_

#include <string_view>
#include <vector>

#include "internal/protocol/featureframe/collab_frame.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::protocol::whiteboard::internal {

extern const featureframe::BindingCodes kBindingCodes;

std::string_view Label();
base::Error ValidateSnapshot(const std::vector<Stroke>& strokes);
// Every rule of MarshalOperation, in its order.
base::Error ValidateOperation(const Operation& op);
base::Error ValidateReceiverContext(const ReceiverContext& c, uint32_t first_revision);

// A strictly decoded frame whose ciphertext still lies in the caller's
// buffer; the rebuilt associated data is wiped with it.
using DecodedFrame = featureframe::DecodedCollabFrame<Header>;
base::Error DecodeFrame(base::ByteView frame, DecodedFrame& out);

// The steps of Open after decoding and the binding check.
base::Result<Operation> OpenDecoded(base::ByteView root_key, const DecodedFrame& frame);

}  // namespace kestry::protocol::whiteboard::internal

#endif  // KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_INTERNAL_H_
