// Codes and shared checks of the bundle records, private to this unit.
// Callers see these codes by their text only.
#ifndef KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_INTERNAL_H_
#define KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_INTERNAL_H_

#include <cstdint>

#include "internal/base/error.h"
#include "internal/protocol/diagnosticbundle/codec.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace kestry::protocol::diagnosticbundle::internal {

using codec::ErrFrameTooLarge;

// Being inline, each of these constants is one object shared by all units that include the header.
// This code also covers empty descriptor input and a wrong element count.
inline const base::Error ErrDescriptorInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrDescriptorNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrDocumentInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_INVALID");
inline const base::Error ErrDocumentNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_NON_CANONICAL");
// Empty input to the document reader ends here as well, not in the invalid code.
inline const base::Error ErrDocumentTooLarge =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_TOO_LARGE");
inline const base::Error ErrFrameInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_FRAME_INVALID");
inline const base::Error ErrFrameNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_FRAME_NON_CANONICAL");
// A right record number followed by version 2 gives this code.
inline const base::Error ErrVersionMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_VERSION_MISMATCH");
inline const base::Error ErrIDInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_ID_INVALID");
// Also used when the number is encoded in a longer form than needed, so a non-minimal head in this
// field is reported by field and not as a non-canonical descriptor.
inline const base::Error ErrGenerationInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_GENERATION_INVALID");
inline const base::Error ErrDirectionInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_DIRECTION_INVALID");
inline const base::Error ErrSectionMaskInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_SECTION_MASK_INVALID");
inline const base::Error ErrDocumentDigestInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_DIGEST_INVALID");
// For a length that is wrong by itself, such as 0. A document that differs from the announced
// length gets the mismatch code further down.
inline const base::Error ErrDocumentLengthInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_INVALID");
// 4096 is accepted and 4097 is not.
inline const base::Error ErrChunkBytesInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_BYTES_INVALID");
// Covers two faults: a count other than the rounded-up quotient, and a correct quotient that is
// too high, such as 17.
inline const base::Error ErrChunkCountInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID");
// The accepted range depends on the geometry: for one chunk of 4096 bytes it runs from 4261 to
// 81920. Creating a sender applies the lower bound too.
inline const base::Error ErrSealedBytesInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_SEALED_BYTES_INVALID");
// A document has one entry for each of the four sections, including those that were not selected.
inline const base::Error ErrEntryCountInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_ENTRY_COUNT_INVALID");
inline const base::Error ErrEntryInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_ENTRY_INVALID");
// Entries stand in rising section order, so 2, 1, 3, 4 is refused even when all four are present.
inline const base::Error ErrSectionOrderInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_SECTION_ORDER_INVALID");
inline const base::Error ErrSectionIDInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_SECTION_ID_INVALID");
inline const base::Error ErrStatusInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_STATUS_INVALID");
inline const base::Error ErrReasonInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_REASON_INVALID");
inline const base::Error ErrFieldSetInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_FIELD_SET_INVALID");
// Given when the list does not match what the payload yields, and by the reader when the numbers
// do not strictly rise.
inline const base::Error ErrCollectedFieldsInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_COLLECTED_FIELDS_INVALID");
// The excluded list must equal the catalog of its section; a shorter list and a changed number
// both fail.
inline const base::Error ErrExcludedFieldsInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_EXCLUDED_FIELDS_INVALID");
inline const base::Error ErrItemCountInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_ITEM_COUNT_INVALID");
inline const base::Error ErrPayloadLengthInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_PAYLOAD_LENGTH_INVALID");
inline const base::Error ErrPayloadDigestInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_PAYLOAD_DIGEST_INVALID");
// A health entry with item count 0 gets this code, not the item count one.
inline const base::Error ErrPayloadInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_PAYLOAD_INVALID");
inline const base::Error ErrPayloadTooLarge =
    base::Error::New("DIAGNOSTIC_BUNDLE_PAYLOAD_TOO_LARGE");
// The payload no longer hashes to the digest stored in its entry.
inline const base::Error ErrPayloadDigestMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_PAYLOAD_DIGEST_MISMATCH");
// Reported for an included entry whose section bit is not set in the mask.
inline const base::Error ErrStatusSelectionMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_STATUS_SELECTION_MISMATCH");
// Covers an unselected section, a reason that is not allowed (1 or 5, for example) and a digest
// other than that of an empty payload.
inline const base::Error ErrUnavailableEntryInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID");
// Reported, among others, when a selected section is marked as omitted.
inline const base::Error ErrOmittedEntryInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_OMITTED_ENTRY_INVALID");
inline const base::Error ErrHealthPayloadNotTyped =
    base::Error::New("DIAGNOSTIC_BUNDLE_HEALTH_PAYLOAD_NOT_TYPED");
inline const base::Error ErrHealthPayloadNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_HEALTH_PAYLOAD_NON_CANONICAL");
inline const base::Error ErrNetworkPayloadNotTyped =
    base::Error::New("DIAGNOSTIC_BUNDLE_NETWORK_PAYLOAD_NOT_TYPED");
inline const base::Error ErrNetworkPayloadNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_NETWORK_PAYLOAD_NON_CANONICAL");
// Typed means that the bytes decode as the record the section calls for; a valid health snapshot
// in section 4 therefore fails with this.
inline const base::Error ErrServicePayloadNotTyped =
    base::Error::New("DIAGNOSTIC_BUNDLE_SERVICE_PAYLOAD_NOT_TYPED");
inline const base::Error ErrServicePayloadNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_SERVICE_PAYLOAD_NON_CANONICAL");
inline const base::Error ErrLogEventCountInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_EVENT_COUNT_INVALID");
// An event of zero length ends here, whereas bytes that are present but form no event get the next
// code.
inline const base::Error ErrLogEventInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_EVENT_INVALID");
inline const base::Error ErrLogEventNotTyped =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_EVENT_NOT_TYPED");
inline const base::Error ErrLogEventNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_EVENT_NON_CANONICAL");
// Events of one sequence must come from the same tail.
inline const base::Error ErrLogSequenceContextInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_CONTEXT_INVALID");
// Each sequence number must be its predecessor plus one, without wrapping after 0xFFFFFFFF.
inline const base::Error ErrLogSequenceNotContiguous =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NOT_CONTIGUOUS");
// The source generation may stay or rise between events, but a drop from 3 to 2 is refused.
inline const base::Error ErrLogSequenceGenerationInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_GENERATION_INVALID");
inline const base::Error ErrLogSequenceTooLarge =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_TOO_LARGE");
inline const base::Error ErrLogSequenceInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_INVALID");
inline const base::Error ErrLogSequenceNonCanonical =
    base::Error::New("DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NON_CANONICAL");
// Generation 0 is found when the first frame is requested, not when the sender is created.
inline const base::Error ErrSessionGenerationInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_SESSION_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_LANE_ID_INVALID");
// Indexes start at 0, so an index equal to the chunk count is already out of range.
inline const base::Error ErrChunkIndexInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_INDEX_INVALID");
inline const base::Error ErrChunkDigestInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_DIGEST_INVALID");
inline const base::Error ErrPlaintextLengthInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_PLAINTEXT_LENGTH_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_CIPHERTEXT_LENGTH_INVALID");
// The receiver's expected producer differs from the direction in its own context, which is found
// at creation before any frame arrives.
inline const base::Error ErrProducerDirectionMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_PRODUCER_DIRECTION_MISMATCH");
inline const base::Error ErrDocumentLengthMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_MISMATCH");
// Reached when the length agrees but the bytes differ from the digest in the context.
inline const base::Error ErrDocumentDigestMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_DIGEST_MISMATCH");
// The document's own fields, such as its section mask, disagree with the context it is sent under.
inline const base::Error ErrDocumentBindingMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_DOCUMENT_BINDING_MISMATCH");
inline const base::Error ErrSessionGenerationMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_SESSION_GENERATION_MISMATCH");
// The frame is well formed but was sealed for another grant; the receiver closes after it.
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_DIRECTION_MISMATCH");
inline const base::Error ErrResourceBindingMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_RESOURCE_BINDING_MISMATCH");
// One changed bit at the end of a frame is enough for this.
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("DIAGNOSTIC_BUNDLE_AUTHENTICATION_FAILED");
inline const base::Error ErrChunkDigestMismatch =
    base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_DIGEST_MISMATCH");
// A chunk already taken is a replay, and one that skips ahead is a gap: after chunk 0, another 0
// gives the first and 2 gives the second. Both close the receiver, so a transfer cannot resume
// after either.
inline const base::Error ErrChunkReplayed = base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_REPLAYED");
inline const base::Error ErrChunkGap = base::Error::New("DIAGNOSTIC_BUNDLE_CHUNK_GAP");

// Descriptor rule A.
base::Error ValidateDescriptorForContext(const ResourceDescriptor& d);
// Header rule J.
base::Error ValidateHeader(const Header& h);
// Chunk `index` of the geometry carries exactly min(rest, chunk_bytes) bytes.
base::Error PlaintextLengthRule(uint32_t document_length, uint32_t chunk_bytes,
                                uint32_t chunk_count, uint32_t index, uint64_t plaintext_length);

}  // namespace kestry::protocol::diagnosticbundle::internal

#endif  // KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_INTERNAL_H_
