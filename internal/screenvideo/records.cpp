/*
 * Writes telemetry and statistics records as JSON text and reads a statistics record back from the
 * peer's text. On the way out, StatsValue nests the objects built by the smaller builders, and
 * marshalWireStats first strips what must stay local. On the way in, ReadStatsLenient walks the
 * members and hands each to a Take helper, which checks the JSON type and stores the value. Both
 * sides spell the member names separately, so a renamed key has to change in both places. The
 * reader skips the local-only members, so a record from MarshalStats does not come back whole.
 */
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

namespace json = base::json;
using internal::FloatValue;

namespace {

// Every counter is written, zero included; only the two reserved fields are left out. Several
// names gain a "module" prefix on the way out, so StopAttempts becomes "moduleStopAttempts".
json::Value StageValue(const GPUStageTelemetry& n) {
  json::Value v = json::Value::Object();
  v.Add("size", n.Size).Add("version", n.Version).Add("flags", n.Flags);
  v.Add("framesRetrieved", n.FramesRetrieved).Add("drainFramesDiscarded", n.DrainFramesDiscarded);
  v.Add("freshEncodeSuccess", n.FreshEncodeSuccess);
  v.Add("ownedRecoveryEncodeSuccess", n.OwnedRecoveryEncodeSuccess);
  v.Add("failedRequests", n.FailedRequests).Add("idleRequests", n.IdleRequests);
  v.Add("poolGeneration", n.PoolGeneration).Add("sourceGeneration", n.SourceGeneration);
  v.Add("snapshotCopySubmits", n.SnapshotCopySubmits);
  v.Add("snapshotCopySubmitMSTotal", FloatValue(n.SnapshotCopySubmitMSTotal));
  v.Add("finalQueryWaits", n.FinalQueryWaits);
  v.Add("finalQueryWaitMSTotal", FloatValue(n.FinalQueryWaitMSTotal));
  v.Add("moduleStopAttempts", n.StopAttempts).Add("moduleStopErrors", n.StopErrors);
  // Widened with its sign, so a failing HRESULT shows as a negative number: 0x80004005 is written
  // as -2147467259.
  v.Add("moduleLastStopHRESULT", static_cast<int64_t>(n.LastStopHRESULT));
  v.Add("moduleWorkersActive", n.WorkersActive);
  v.Add("moduleQuarantineSlotsUsed", n.QuarantineSlotsUsed);
  v.Add("moduleQuarantineSlotsLimit", n.QuarantineSlotsLimit);
  v.Add("snapshotQueryWaits", n.SnapshotQueryWaits);
  v.Add("snapshotQueryWaitMSTotal", FloatValue(n.SnapshotQueryWaitMSTotal));
  v.Add("readRequests", n.ReadRequests).Add("sampleRequests", n.SampleRequests);
  v.Add("encodeRequests", n.EncodeRequests);
  return v;
}

// Zero and false members are left out, so a missing member means zero and an untouched record
// becomes an empty object.
json::Value RefreshValue(const GPURefreshTelemetry& r) {
  json::Value v = json::Value::Object();
  if (r.RequestEpoch) v.Add("requestEpoch", r.RequestEpoch);
  if (r.PoolGeneration) v.Add("poolGeneration", r.PoolGeneration);
  if (r.RebuildCount) v.Add("rebuildCount", r.RebuildCount);
  if (r.FreshRecoveryCount) v.Add("freshRecoveryCount", r.FreshRecoveryCount);
  if (r.Waiting) v.Add("waiting", true);
  if (r.FrameSystemTime) v.Add("frameSystemTime", r.FrameSystemTime);
  return v;
}

json::Value GPUValue(const GPUCaptureTelemetry& t) {
  json::Value v = json::Value::Object();
  v.Add("handleEpoch", t.HandleEpoch).Add("requestSequence", t.RequestSequence);
  // Optional members are dropped at zero, while handleEpoch and requestSequence above are written
  // even then.
  if (t.RequestEpoch) v.Add("requestEpoch", t.RequestEpoch);
  if (t.MediaSequence) v.Add("mediaSequence", t.MediaSequence);
  v.Add("sampledAt", t.SampledAt).Add("sinceReaderStartMS", t.SinceReaderStartMS);
  v.Add("probe", t.Probe).Add("closed", t.Closed);
  v.Add("cleanupSampleAvailable", t.CleanupSampleAvailable);
  if (t.CleanupSampledAt) v.Add("cleanupSampledAt", t.CleanupSampledAt);
  if (t.CleanupSinceReaderStartMS) v.Add("cleanupSinceReaderStartMS", t.CleanupSinceReaderStartMS);
  v.Add("lastRequestStatus", static_cast<int64_t>(t.LastRequestStatus));
  v.Add("outcome", t.Outcome);
  if (t.Native) v.Add("native", StageValue(*t.Native));
  if (t.Refresh) v.Add("refresh", RefreshValue(*t.Refresh));
  return v;
}

// Zeros are written too, so a record with nothing sent yet still differs from one without a
// "delivery" member.
json::Value DeliveryValue(const VideoDeliveryTelemetry& d) {
  json::Value v = json::Value::Object();
  v.Add("framesSubmitted", d.FramesSubmitted).Add("framesSendCompleted", d.FramesSendCompleted);
  v.Add("framesSendFailed", d.FramesSendFailed);
  v.Add("payloadBytesSendCompleted", d.PayloadBytesSendCompleted);
  v.Add("peerAcknowledgedSequence", d.PeerAcknowledgedSequence);
  return v;
}

// The flags up to hdrReady appear only when true, so a reader has to take a missing one as false;
// receiverFeedback is written either way.
json::Value StatsValue(const Stats& s) {
  json::Value v = json::Value::Object();
  if (s.GPU) v.Add("gpu", GPUValue(*s.GPU));
  if (s.Delivery) v.Add("delivery", DeliveryValue(*s.Delivery));
  if (s.Terminal) v.Add("terminal", true);
  if (s.Idle) v.Add("idle", true);
  if (s.HDRControl) v.Add("hdrControl", true);
  if (s.HDRReady) v.Add("hdrReady", true);
  // Three states survive: unset leaves the member out, while a known false is written as false.
  if (s.SourceHDR) v.Add("sourceHDR", *s.SourceHDR);
  if (s.RequestedOptions) v.Add("requestedOptions", internal::OptionsValue(*s.RequestedOptions));
  v.Add("receiverFeedback", s.ReceiverFeedback);
  v.Add("pacedFPS", FloatValue(s.PacedFPS));
  v.Add("receiverPending", s.ReceiverPending).Add("receiverDelayMS", s.ReceiverDelayMS);
  v.Add("convertMS", FloatValue(s.ConvertMS)).Add("driverMS", FloatValue(s.DriverMS));
  v.Add("captureWaitMS", FloatValue(s.CaptureWaitMS)).Add("encodeMS", FloatValue(s.EncodeMS));
  v.Add("sourceIntervalMS", FloatValue(s.SourceIntervalMS));
  v.Add("rttMS", FloatValue(s.RTTMS)).Add("actualFPS", FloatValue(s.FPS));
  v.Add("mbps", FloatValue(s.Mbps)).Add("workMS", FloatValue(s.WorkMS));
  v.Add("scale", FloatValue(s.Scale)).Add("jitterMS", FloatValue(s.JitterMS));
  v.Add("sampledAt", s.SampledAt);
  // Written even when all options are at their defaults, because ReadStatsLenient refuses a record
  // without this member.
  v.Add("options", internal::OptionsValue(s.Options));
  v.Add("backend", s.Backend);
  return v;
}

}  // namespace

std::string MarshalGPUTelemetry(const GPUCaptureTelemetry& t) { return json::Write(GPUValue(t)); }
std::string MarshalDelivery(const VideoDeliveryTelemetry& d) {
  return json::Write(DeliveryValue(d));
}
std::string MarshalStats(const Stats& s) { return json::Write(StatsValue(s)); }

// Strips a copy, so the caller's record keeps its telemetry; StatsValue then leaves out the
// cleared members by itself.
std::string marshalWireStats(const Stats& s) {
  Stats wire = s;
  wire.GPU.reset();
  wire.Delivery.reset();
  wire.Terminal = false;
  return json::Write(StatsValue(wire));
}

namespace internal {
namespace {

using nlohmann::ordered_json;

// Each setter takes a value of the right JSON type or refuses the record.
bool TakeBool(const ordered_json& v, bool* out) {
  // Null counts as success and leaves the target as it was; the other Take helpers for single
  // values follow the same rule.
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}
// Integers pass as well as fractions, so both 60 and 59.94 are accepted for a rate.
bool TakeDouble(const ordered_json& v, double* out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  *out = v.get<double>();
  return true;
}
// Refuses any number written with a fraction or exponent, even 30.0, because the parser stores
// those as floating point.
bool TakeInt(const ordered_json& v, int64_t* out) {
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, and 9223372036854775808 would turn
    // negative in the conversion below, so it is refused here.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}
bool TakeU32(const ordered_json& v, uint32_t* out) {
  int64_t x = 0;
  // Tested before TakeInt, which also accepts null but would leave x at 0 and so overwrite the
  // target with zero.
  if (v.is_null()) return true;
  // Bounds are checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 is refused
  // instead of wrapping to 0.
  if (!TakeInt(v, &x) || x < 0 || x > 0xFFFFFFFFll) return false;
  *out = static_cast<uint32_t>(x);
  return true;
}
bool TakeString(const ordered_json& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// Null is not an object and fails here, so callers deal with it first. Unknown members are
// ignored, missing ones keep what *o already held, and a failure leaves the members read so far in
// place.
bool TakeOptions(const ordered_json& v, Options* o) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    bool ok = true;
    // Names match whatever their ASCII case, and a later match overwrites an earlier one:
    // {"fps":30,"FPS":60} gives 60.
    if (base::EqualFoldASCII(k, "hdr"))
      ok = TakeBool(*it, &o->HDR);
    else if (base::EqualFoldASCII(k, "automatic"))
      ok = TakeBool(*it, &o->Automatic);
    else if (base::EqualFoldASCII(k, "compression"))
      ok = TakeString(*it, &o->Compression);
    else if (base::EqualFoldASCII(k, "fps"))
      ok = TakeInt(*it, &o->FPS);
    else if (base::EqualFoldASCII(k, "maxHeight"))
      ok = TakeInt(*it, &o->MaxHeight);
    else if (base::EqualFoldASCII(k, "bitrateMbps"))
      ok = TakeInt(*it, &o->BitrateMbps);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Fills *s member by member, so after an error it may be half written and should be used only on
// success. Members that are missing keep the values *s came with.
base::Error ReadStatsLenient(std::string_view text, Stats* s) {
  // The last argument turns exceptions off; malformed text yields a discarded value, which the
  // next line turns into ErrProtocol.
  ordered_json j = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ErrProtocol;
  bool have_options = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const ordered_json& v = *it;
    bool ok = true;
    std::optional<bool> flag;
    if (base::EqualFoldASCII(k, "idle"))
      ok = TakeBool(v, &s->Idle);
    else if (base::EqualFoldASCII(k, "hdrControl"))
      ok = TakeBool(v, &s->HDRControl);
    else if (base::EqualFoldASCII(k, "hdrReady"))
      ok = TakeBool(v, &s->HDRReady);
    else if (base::EqualFoldASCII(k, "sourceHDR")) {
      // Read through a local because the field is optional: null must leave it unchanged rather
      // than set it to false.
      bool b = false;
      ok = TakeBool(v, &b);
      if (ok && !v.is_null()) s->SourceHDR = b;
    } else if (base::EqualFoldASCII(k, "requestedOptions")) {
      if (v.is_null()) {
        // Null here means that no options are requested, so an earlier value is cleared, unlike
        // the plain fields where null changes nothing.
        s->RequestedOptions.reset();
      } else {
        // Starts from defaults, so members missing from the object do not inherit values from an
        // earlier request.
        Options o;
        ok = TakeOptions(v, &o);
        s->RequestedOptions = o;
      }
    } else if (base::EqualFoldASCII(k, "receiverFeedback"))
      ok = TakeBool(v, &s->ReceiverFeedback);
    else if (base::EqualFoldASCII(k, "pacedFPS"))
      ok = TakeDouble(v, &s->PacedFPS);
    else if (base::EqualFoldASCII(k, "receiverPending"))
      ok = TakeU32(v, &s->ReceiverPending);
    else if (base::EqualFoldASCII(k, "receiverDelayMS"))
      ok = TakeU32(v, &s->ReceiverDelayMS);
    else if (base::EqualFoldASCII(k, "convertMS"))
      ok = TakeDouble(v, &s->ConvertMS);
    else if (base::EqualFoldASCII(k, "driverMS"))
      ok = TakeDouble(v, &s->DriverMS);
    else if (base::EqualFoldASCII(k, "captureWaitMS"))
      ok = TakeDouble(v, &s->CaptureWaitMS);
    else if (base::EqualFoldASCII(k, "encodeMS"))
      ok = TakeDouble(v, &s->EncodeMS);
    else if (base::EqualFoldASCII(k, "sourceIntervalMS"))
      ok = TakeDouble(v, &s->SourceIntervalMS);
    else if (base::EqualFoldASCII(k, "rttMS"))
      ok = TakeDouble(v, &s->RTTMS);
    else if (base::EqualFoldASCII(k, "actualFPS"))
      ok = TakeDouble(v, &s->FPS);
    else if (base::EqualFoldASCII(k, "mbps"))
      ok = TakeDouble(v, &s->Mbps);
    else if (base::EqualFoldASCII(k, "workMS"))
      ok = TakeDouble(v, &s->WorkMS);
    else if (base::EqualFoldASCII(k, "scale"))
      ok = TakeDouble(v, &s->Scale);
    else if (base::EqualFoldASCII(k, "jitterMS"))
      ok = TakeDouble(v, &s->JitterMS);
    else if (base::EqualFoldASCII(k, "sampledAt"))
      ok = TakeInt(v, &s->SampledAt);
    else if (base::EqualFoldASCII(k, "backend"))
      ok = TakeString(v, &s->Backend);
    else if (base::EqualFoldASCII(k, "options")) {
      if (v.is_null()) {
        // Null counts as absent and also cancels an "options" object seen earlier under another
        // casing, so the record is then refused at the end.
        have_options = false;
        s->Options = Options();
      } else {
        // Reset first, so a second "options" object replaces the first instead of merging with it.
        s->Options = Options();
        ok = TakeOptions(v, &s->Options);
        have_options = true;
      }
    }
    // "gpu", "delivery", "terminal" and unknown members are not read.
    if (!ok) return ErrProtocol;
  }
  // The one required member: {} is refused, while {"options":{}} is enough.
  if (!have_options) return ErrProtocol;
  return base::Error();
}

}  // namespace internal
}  // namespace kestry::screenvideo
