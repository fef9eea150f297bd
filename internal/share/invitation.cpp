/*
 * Turns a share's record and secret into a link, and an answer envelope into a token, and reads
 * both back. Writing runs from record to compact JSON to base64url to URL fragment. Reading runs
 * the other way and encodes each decoded payload again, so a payload has one accepted base64url
 * spelling. An invitation's JSON must also equal what MarshalInvitation writes, which ties the
 * reader to the writer's member order. The functions share no state; the guards below wipe local
 * buffers.
 */
#include "internal/share/invitation.h"

#include <utility>

#include "internal/base/encoding.h"

namespace kestry::share {
namespace {

using base::json::Value;

// Wipes a string when the scope ends, on every path.
class WipeOnExit {
 public:
  // Keeps a reference, so the string must be declared before the guard: locals are destroyed in
  // reverse order, and the wipe then runs while the string still exists.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { base::Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

class WipeBytesOnExit {
 public:
  explicit WipeBytesOnExit(base::Bytes& b) : b_(b) {}
  ~WipeBytesOnExit() { base::Wipe(b_); }
  WipeBytesOnExit(const WipeBytesOnExit&) = delete;
  WipeBytesOnExit& operator=(const WipeBytesOnExit&) = delete;

 private:
  base::Bytes& b_;
};

// The JSON value of an invitation; the offer is taken from the signaling
// writer so that its form is the one every envelope has.
base::Result<Value> InvitationToJSON(const Invitation& invitation) {
  base::Result<Value> offer = base::json::ReadStrict(signaling::MarshalEnvelope(invitation.Offer));
  if (!offer.ok()) return ErrInvitationInvalid;
  Value v = Value::Object();
  // The order of these calls is the order in the link. ReadV2Payload compares against it byte for
  // byte, so moving, adding or renaming a member makes it refuse links written before the change.
  v.Add("schema", invitation.Schema)
      .Add("profile", invitation.Profile)
      .Add("resource", invitation.Resource)
      .Add("expiresAtUnixMs", invitation.ExpiresAtUnixMS)
      .Add("durationMs", invitation.DurationMS)
      .Add("maxStreams", invitation.MaxStreams)
      .Add("maxBytes", invitation.MaxBytes)
      .Add("maxFrameBytes", invitation.MaxFrameBytes)
      .Add("offer", *std::move(offer));
  return v;
}

// On an error `out` may already hold some members: with a null offer, for instance, the scalar
// fields are read before the refusal. Use `out` only after success.
base::Error InvitationFromJSON(const Value& v, Invitation* out) {
  if (v.kind() != Value::Kind::kObject) return base::json::ErrInvalid;
  base::json::ObjectReader reader(v);
  reader.String("schema", &out->Schema)
      .String("profile", &out->Profile)
      .String("resource", &out->Resource)
      .Int64("expiresAtUnixMs", &out->ExpiresAtUnixMS)
      .Int64("durationMs", &out->DurationMS)
      .Int64("maxStreams", &out->MaxStreams)
      .Int64("maxBytes", &out->MaxBytes)
      .Int64("maxFrameBytes", &out->MaxFrameBytes);
  const Value* offer = reader.Get("offer");
  KESTRY_RETURN_IF_ERROR(reader.Finish());
  // Covers an absent offer as well as null, a number or an array. The object is written back to
  // text because UnmarshalEnvelope parses text.
  if (offer == nullptr || offer->kind() != Value::Kind::kObject) return base::json::ErrInvalid;
  // The envelope's own strict reader (exactly "version", "iv", "ciphertext").
  KESTRY_ASSIGN_OR_RETURN(out->Offer, signaling::UnmarshalEnvelope(base::json::Write(*offer)));
  return base::Error();
}

// The checks of a decoded v2 link after the secret text has been read.
base::Result<Invitation> ReadV2Payload(std::string_view payload,
                                       std::chrono::system_clock::time_point now) {
  base::Result<base::Bytes> decoded_result = base::Base64UrlDecode(payload);
  if (!decoded_result.ok()) return ErrV2InvitationInvalid;
  base::Bytes decoded = *std::move(decoded_result);
  WipeBytesOnExit wipe_decoded(decoded);
  {
    // Unused low bits in the last character would give one byte string several spellings: "AA" and
    // "AB" both carry a single zero byte, but the encoder writes "AA". Comparing the re-encoded
    // text leaves one.
    std::string again = base::Base64UrlEncode(decoded);
    const bool canonical = again == payload;
    base::Wipe(again);
    if (!canonical) return ErrV2InvitationInvalid;
  }

  Invitation record;
  const std::string_view json = base::AsText(decoded);
  if (DecodeStrict(
          json, [&](const Value& v) { return InvitationFromJSON(v, &record); },
          MaxInvitationJSONBytes)) {
    return ErrV2InvitationInvalid;
  }
  {
    // Only the writer's own form is accepted: member order, spacing and
    // number forms must match byte for byte.
    std::string again = MarshalInvitation(record);
    const bool same = again == json;
    base::Wipe(again);
    if (!same) return ErrV2InvitationInvalid;
  }

  // MaxBytes must have the v2 value, so a line-chat record stays refused even after ToV2Link has
  // changed the prefix of its link.
  if (record.Schema != InvitationSchema || record.Profile != InvitationProfile ||
      record.Resource != InvitationResource || record.MaxBytes != MaximumV2RecordBytes ||
      record.MaxStreams != MaximumStreams || record.MaxFrameBytes != MaximumFrameBytes) {
    return ErrV2InvitationInvalid;
  }
  constexpr int64_t min_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(MinimumDuration).count();
  constexpr int64_t max_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(MaximumDuration).count();
  if (record.DurationMS < min_ms || record.DurationMS > max_ms) return ErrV2InvitationInvalid;

  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t ahead = 0;
  // The order matters: expiry must first be strictly later than now, then the distance is computed
  // with an overflow check, since now may lie before 1970 (INT64_MAX minus -1 does not fit). A
  // distance of 1860000 passes and 1860001 fails.
  if (!(now_ms < record.ExpiresAtUnixMS) ||
      __builtin_sub_overflow(record.ExpiresAtUnixMS, now_ms, &ahead) || ahead > MaxExpiryAheadMS) {
    return ErrV2InvitationInvalid;
  }
  return record;
}

}  // namespace

Invitation MakeInvitation(bool v2, int64_t expires_at_unix_ms, std::chrono::nanoseconds duration,
                          const signaling::Envelope& offer) {
  Invitation invitation;
  invitation.Schema = std::string(InvitationSchema);
  invitation.Profile = std::string(InvitationProfile);
  invitation.Resource = std::string(InvitationResource);
  invitation.ExpiresAtUnixMS = expires_at_unix_ms;
  // The cast drops fractions: 1500 microseconds become 1 ms. The lifetime range is not checked
  // here but in ReadV2Payload.
  invitation.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  invitation.MaxStreams = MaximumStreams;
  // The one field that depends on `v2`; it has to agree with the link form the caller produces
  // later.
  invitation.MaxBytes = v2 ? MaximumV2RecordBytes : MaximumBytes;
  invitation.MaxFrameBytes = MaximumFrameBytes;
  invitation.Offer = offer;
  return invitation;
}

std::string MarshalInvitation(const Invitation& invitation) {
  base::Result<Value> v = InvitationToJSON(invitation);
  // An empty string stands for failure; it is no JSON text, so it cannot be mistaken for a record.
  if (!v.ok()) return std::string();
  return base::json::Write(*v);
}

base::Result<std::string> EncodeInvitation(std::string_view connect_url, base::ByteView secret,
                                           const Invitation& invitation) {
  if (secret.size() != signaling::InvitationBytes) return signaling::ErrInvalidInvitationLength;
  KESTRY_ASSIGN_OR_RETURN(std::string secret_text, signaling::EncodeInvitationSecret(secret));
  WipeOnExit wipe_secret_text(secret_text);

  base::Result<Value> value = InvitationToJSON(invitation);
  if (!value.ok()) return ErrInvitationInvalid;
  const std::string json = base::json::Write(*value);
  if (json.empty() || json.size() > MaxInvitationJSONBytes) return ErrInvitationTooLarge;

  base::Result<URL> parsed = ParseURL(connect_url);
  if (!parsed.ok()) return ErrConnectURLInvalid;
  URL url = *std::move(parsed);
  WipeOnExit wipe_fragment(url.Fragment);

  const std::string payload = base::Base64UrlEncode(base::AsBytes(json));
  // The prefix, secret text and dot take 6 + 43 + 1 = 50 characters, leaving 65486 for the
  // payload, which is 49114 bytes of JSON. This bound is therefore reached before the one on the
  // JSON itself.
  const size_t fragment_size = LinkPrefixV1.size() + secret_text.size() + 1 + payload.size();
  if (fragment_size > MaxFragmentBytes) return ErrInvitationTooLarge;
  base::Wipe(url.Fragment);
  // Reserving the full size keeps the appends from moving the string, which would leave pieces of
  // the secret in freed memory where wipe_fragment cannot reach them.
  url.Fragment.reserve(fragment_size);
  url.Fragment += LinkPrefixV1;
  url.Fragment += secret_text;
  url.Fragment += '.';
  url.Fragment += payload;
  url.HasFragment = true;
  // The result is built before the guards run, so the link is complete while the local copies are
  // wiped. The link itself carries the secret.
  return url.String();
}

std::string ToV2Link(std::string_view link) {
  std::string out(link);
  // Searching with the "#" avoids a match inside the address; at + 1 then keeps that "#" in place.
  const std::string from = "#" + std::string(LinkPrefixV1);
  const size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at + 1, LinkPrefixV1.size(), LinkPrefixV2);
  return out;
}

base::Result<DecodedInvitation> DecodeV2Invitation(std::string_view link,
                                                   std::chrono::system_clock::time_point now) {
  if (link.size() > MaxLinkBytes) return ErrV2InvitationInvalid;
  base::Result<URL> parsed = ParseURL(link);
  if (!parsed.ok()) return ErrV2InvitationInvalid;
  URL url = *std::move(parsed);
  WipeOnExit wipe_fragment(url.Fragment);
  {
    // The address is judged without its fragment, on a copy, because the fragment of `url` is
    // still needed below.
    URL address = url;
    WipeOnExit wipe_copy(address.Fragment);
    address.HasFragment = false;
    base::Wipe(address.Fragment);
    if (ValidateConnectURL(address.String())) return ErrV2InvitationInvalid;
  }

  // A view into url.Fragment, as are `rest` and its pieces, so `url` must stay unchanged until the
  // end. The text is already unescaped here: "x6%2Ev2." matches the prefix.
  const std::string_view fragment = url.Fragment;
  if (!url.HasFragment || fragment.substr(0, LinkPrefixV2.size()) != LinkPrefixV2) {
    return ErrV2InvitationInvalid;
  }
  const std::string_view rest = fragment.substr(LinkPrefixV2.size());
  const size_t dot = rest.find('.');
  // Exactly one dot is allowed. The base64url alphabet has none, so a second dot cannot belong to
  // the payload.
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
    return ErrV2InvitationInvalid;
  }
  base::Result<base::SecretBytes> secret = signaling::ParseInvitationSecret(rest.substr(0, dot));
  if (!secret.ok()) return ErrV2InvitationInvalid;
  // From here the secret lives in `secret` and is wiped by its destructor on
  // every failure below.
  base::Result<Invitation> record = ReadV2Payload(rest.substr(dot + 1), now);
  if (!record.ok()) return record.error();
  return DecodedInvitation{*std::move(secret), *std::move(record)};
}

// Reads the clock itself, so a link that passes now can be refused later. Callers that need a
// fixed moment use DecodeV2Invitation.
base::Error ValidateInvitation(std::string_view link) {
  base::Result<DecodedInvitation> decoded =
      DecodeV2Invitation(link, std::chrono::system_clock::now());
  if (!decoded.ok()) return decoded.error();
  decoded->Secret.Wipe();
  return base::Error();
}

std::string EncodeAnswer(const signaling::Envelope& answer) {
  std::string json = signaling::MarshalEnvelope(answer);
  WipeOnExit wipe_json(json);
  std::string token(AnswerPrefix);
  token += base::Base64UrlEncode(base::AsBytes(json));
  return token;
}

// Looser than ReadV2Payload: the base64url must be canonical, but the JSON is not compared with
// the writer's form, so member order and spacing are free.
base::Result<signaling::Envelope> DecodeAnswer(std::string_view text) {
  if (text.size() > MaxAnswerBytes || text.substr(0, AnswerPrefix.size()) != AnswerPrefix) {
    return ErrAnswerInvalid;
  }
  const std::string_view payload = text.substr(AnswerPrefix.size());
  base::Result<base::Bytes> decoded_result = base::Base64UrlDecode(payload);
  if (!decoded_result.ok()) return ErrAnswerInvalid;
  base::Bytes decoded = *std::move(decoded_result);
  WipeBytesOnExit wipe_decoded(decoded);
  if (base::Base64UrlEncode(decoded) != payload) return ErrAnswerInvalid;
  base::Result<signaling::Envelope> envelope = signaling::UnmarshalEnvelope(base::AsText(decoded));
  if (!envelope.ok()) return ErrAnswerInvalid;
  return envelope;
}

base::Error ValidateAnswer(std::string_view text) { return DecodeAnswer(text).error(); }

base::Error DecodeStrict(std::string_view json,
                         const std::function<base::Error(const base::json::Value&)>& fill,
                         size_t max_bytes) {
  // Syntax, size and trailing text are settled before `fill` runs, so a target is not touched by a
  // text that fails here.
  base::Result<Value> value = signaling::DecodeStrictJSON(json, base::json::ReadLimits{max_bytes});
  if (!value.ok()) return value.error();
  // Without a `fill` this is a plain syntax check; calling an empty std::function would throw.
  if (!fill) return base::Error();
  return fill(*value);
}

}  // namespace kestry::share
