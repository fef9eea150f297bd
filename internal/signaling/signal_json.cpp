// Signal validation and the strict JSON forms of signals and envelopes.
#include <utility>

#include "internal/signaling/signaling.h"

namespace kestry::signaling {

namespace {

using base::json::Value;
using Kind = base::json::Value::Kind;

// Only the four white-space characters that JSON allows; a form feed or a no-break space counts as
// content.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when nothing but white space is left, so callers compare the result with the
// size to see whether content follows.
size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  return i;
}

// The end of the first JSON value that starts at `i`, by a lexical scan only
// (strings and nesting); the value's validity is checked by the reader.
std::optional<size_t> ScanValueEnd(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i >= n) return std::nullopt;
  // Takes the index of an opening quote and returns the index just past the closing one. In "a\"b"
  // with its quotes, the quote at 3 follows a backslash and is skipped, the one at 5 closes, and
  // the result is 6.
  auto scan_string = [&](size_t j) -> std::optional<size_t> {
    for (++j; j < n; ++j) {
      if (text[j] == '\\') {
        // Skips the escaped character. A backslash at the very end moves `j` past the text, so the
        // string counts as unclosed.
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return std::nullopt;
  };
  char c = text[i];
  if (c == '"') return scan_string(i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, so a mismatch such as [} passes as closed here and is
    // left for the reader to refuse. For {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9.
    int depth = 0;
    for (size_t j = i; j < n; ++j) {
      char d = text[j];
      if (d == '"') {
        std::optional<size_t> end = scan_string(j);
        if (!end) return std::nullopt;
        // Back to the closing quote, since the loop's ++j then steps past it. Brackets inside
        // strings are thus never counted.
        j = *end - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::nullopt;
  }
  size_t j = i;
  // A number, true, false or null runs up to white space or a structural character; "12,3" ends at
  // 2.
  while (j < n && !IsJSONSpace(text[j]) && text[j] != '{' && text[j] != '[' && text[j] != '"' &&
         text[j] != ',' && text[j] != ']' && text[j] != '}' && text[j] != ':') {
    ++j;
  }
  // The text starts with a stray delimiter such as a comma, so there is no value here.
  if (j == i) return std::nullopt;
  return j;
}

// A text member: absent or null leaves `out` alone.
base::Error ReadOptionalText(const Value* v, std::string* out) {
  if (v == nullptr || v->is_null()) return base::Error();
  if (v->kind() != Kind::kString) return base::json::ErrInvalid;
  *out = v->AsString();
  return base::Error();
}

}  // namespace

// The whole text is read first, and the scan runs only after a failure, to choose the error. "{}x"
// fails as a whole, but its first value ends at 2, more text follows and "{}" reads well, so the
// result is ErrTrailingJSON. {"a":} is broken with nothing after it and gives ErrInvalid.
base::Result<Value> DecodeStrictJSON(std::string_view text, const base::json::ReadLimits& limits) {
  base::Result<Value> value = base::json::ReadStrict(text, limits);
  if (value.ok()) return value;
  size_t start = SkipSpace(text, 0);
  std::optional<size_t> end = ScanValueEnd(text, start);
  if (end && SkipSpace(text, *end) < text.size() &&
      base::json::ReadStrict(text.substr(0, *end), limits).ok()) {
    return ErrTrailingJSON;
  }
  return base::json::ErrInvalid;
}

// Each type allows its own payload and refuses the other's. The JSON readers below check form only
// and do not call this, so a signal that decodes may still be invalid until the caller validates
// it.
base::Error Signal::Validate() const {
  if (Type == SignalOffer || Type == SignalAnswer) {
    if (SDP.empty() || SDP.size() > MaxSDPChars || Candidate) return ErrSignalInvalid;
    return base::Error();
  }
  if (Type == SignalRestart) {
    if (!SDP.empty() || Candidate) return ErrSignalInvalid;
    return base::Error();
  }
  if (Type == SignalCandidate) {
    if (!SDP.empty() || !Candidate) return ErrSignalInvalid;
    // All candidate members are optional: an absent one passes, and so does an empty one. Only the
    // length is limited.
    if (Candidate->Candidate && Candidate->Candidate->size() > MaxICECandidateChars) {
      return ErrSignalInvalid;
    }
    if (Candidate->SDPMid && Candidate->SDPMid->size() > MaxICETokenChars) {
      return ErrSignalInvalid;
    }
    if (Candidate->UsernameFragment && Candidate->UsernameFragment->size() > MaxICETokenChars) {
      return ErrSignalInvalid;
    }
    return base::Error();
  }
  // Reached for any other type, including an empty one.
  return ErrSignalInvalid;
}

// Absent members are left out, not written as null, while a present but empty text is written as
// "". Reading it back therefore keeps the two apart.
Value ICECandidateInitToJSON(const ICECandidateInit& candidate) {
  Value v = Value::Object();
  if (candidate.Candidate) v.Add("candidate", *candidate.Candidate);
  if (candidate.SDPMid) v.Add("sdpMid", *candidate.SDPMid);
  if (candidate.SDPMLineIndex) {
    v.Add("sdpMLineIndex", static_cast<uint64_t>(*candidate.SDPMLineIndex));
  }
  if (candidate.UsernameFragment) v.Add("usernameFragment", *candidate.UsernameFragment);
  return v;
}

Value SignalToJSON(const Signal& signal) {
  Value v = Value::Object();
  v.Add("type", signal.Type);
  // An empty SDP is left out and reads back as empty, so the round trip keeps the value. The type
  // is written even when empty.
  if (!signal.SDP.empty()) v.Add("sdp", signal.SDP);
  if (signal.Candidate) v.Add("candidate", ICECandidateInitToJSON(*signal.Candidate));
  return v;
}

std::string MarshalSignal(const Signal& signal) { return base::json::Write(SignalToJSON(signal)); }

std::string MarshalICECandidateInit(const ICECandidateInit& candidate) {
  return base::json::Write(ICECandidateInitToJSON(candidate));
}

// Two kinds of failure stay apart: a value that is not an object, or has an unknown member, gives
// the decoder's error, while a known member of the wrong type gives ErrICECandidateInvalid.
base::Result<ICECandidateInit> ICECandidateInitFromJSON(const Value& value) {
  if (value.kind() != Kind::kObject) return base::json::ErrInvalid;
  // First the strict object: unknown members are the decoder's error.
  base::json::ObjectReader reader(value);
  const Value* candidate = reader.Get("candidate");
  const Value* sdp_mid = reader.Get("sdpMid");
  const Value* line_index = reader.Get("sdpMLineIndex");
  const Value* username_fragment = reader.Get("usernameFragment");
  KESTRY_RETURN_IF_ERROR(reader.Finish());

  // Then each member on its own.
  ICECandidateInit out;
  if (candidate != nullptr) {
    // Unlike the other members, an explicit null candidate is refused.
    if (candidate->kind() != Kind::kString) return ErrICECandidateInvalid;
    out.Candidate = candidate->AsString();
  }
  std::string text;
  // Null is handled before ReadOptionalText, which accepts it as "no text"; without this test a
  // null would set SDPMid to an empty string instead of leaving it absent.
  if (sdp_mid != nullptr && !sdp_mid->is_null()) {
    if (ReadOptionalText(sdp_mid, &text)) return ErrICECandidateInvalid;
    out.SDPMid = std::move(text);
  }
  if (line_index != nullptr && !line_index->is_null()) {
    if (line_index->kind() != Kind::kNumber) return ErrICECandidateInvalid;
    base::Result<uint64_t> index = line_index->ToUint64();
    // The range test must come before the cast to 16 bits, where 65536 would turn into 0.
    if (!index.ok() || *index > 65535) return ErrICECandidateInvalid;
    out.SDPMLineIndex = static_cast<uint16_t>(*index);
  }
  // `text` may have been moved from above, which leaves its content unspecified, so it is reset
  // before it is used again.
  text.clear();
  if (username_fragment != nullptr && !username_fragment->is_null()) {
    if (ReadOptionalText(username_fragment, &text)) return ErrICECandidateInvalid;
    out.UsernameFragment = std::move(text);
  }
  return out;
}

// A missing or null `type` is not an error here; that is left to Validate. A null `candidate`
// counts as absent, while errors inside a candidate object are passed on unchanged.
base::Result<Signal> SignalFromJSON(const Value& value) {
  if (value.kind() != Kind::kObject) return base::json::ErrInvalid;
  base::json::ObjectReader reader(value);
  const Value* type = reader.Get("type");
  const Value* sdp = reader.Get("sdp");
  const Value* candidate = reader.Get("candidate");
  // Finish comes after all the Get calls because it refuses members that were not asked for.
  KESTRY_RETURN_IF_ERROR(reader.Finish());
  Signal out;
  KESTRY_RETURN_IF_ERROR(ReadOptionalText(type, &out.Type));
  KESTRY_RETURN_IF_ERROR(ReadOptionalText(sdp, &out.SDP));
  if (candidate != nullptr && !candidate->is_null()) {
    KESTRY_ASSIGN_OR_RETURN(out.Candidate, ICECandidateInitFromJSON(*candidate));
  }
  return out;
}

base::Result<Signal> UnmarshalSignal(std::string_view text) {
  KESTRY_ASSIGN_OR_RETURN(Value v, DecodeStrictJSON(text));
  return SignalFromJSON(v);
}

base::Result<ICECandidateInit> UnmarshalICECandidateInit(std::string_view text) {
  KESTRY_ASSIGN_OR_RETURN(Value v, DecodeStrictJSON(text));
  return ICECandidateInitFromJSON(v);
}

std::string MarshalEnvelope(const Envelope& envelope) {
  Value v = Value::Object();
  v.Add("version", envelope.Version).Add("iv", envelope.IV).Add("ciphertext", envelope.Ciphertext);
  return base::json::Write(v);
}

// Every failure is reported as ErrEnvelopeInvalid; when the JSON decoder or the member check
// failed, its error is wrapped as the cause.
base::Result<Envelope> UnmarshalEnvelope(std::string_view text) {
  base::Result<Value> value =
      DecodeStrictJSON(text, base::json::ReadLimits{MaxEnvelopeJSONBytes, 4});
  if (!value.ok()) return base::Wrap(ErrEnvelopeInvalid, value.error());
  if (value->kind() != Kind::kObject) return ErrEnvelopeInvalid;
  base::json::ObjectReader reader(*value);
  const Value* version = reader.Get("version");
  const Value* iv = reader.Get("iv");
  const Value* ciphertext = reader.Get("ciphertext");
  base::Error err = reader.Finish();
  if (err) return base::Wrap(ErrEnvelopeInvalid, err);
  // Unlike in a signal, all members are required, and null is refused because its kind does not
  // match.
  if (version == nullptr || iv == nullptr || ciphertext == nullptr ||
      version->kind() != Kind::kNumber || iv->kind() != Kind::kString ||
      ciphertext->kind() != Kind::kString) {
    return ErrEnvelopeInvalid;
  }
  // The version has only to fit in an int64, and `iv` and `ciphertext` are taken as plain text;
  // neither the version's value nor the encoding is judged here.
  base::Result<int64_t> number = version->ToInt64();
  if (!number.ok()) return ErrEnvelopeInvalid;
  return Envelope{*number, iv->AsString(), ciphertext->AsString()};
}

}  // namespace kestry::signaling
