/*
 * Turns a connection snapshot, or one chunk of terminal output, into JSON text. SnapshotJSON has
 * ToJSON build a single value tree and writes it out at the end; parts that other modules encode
 * as text are parsed back by Embed, so they nest as values instead of quoted strings. Nothing here
 * locks, so the snapshot must not change while it is being read.
 */
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/networkconfig/records.h"

namespace kestry::desktopconnection {

namespace json = base::json;

namespace {

// The records of the sessions below write themselves as text; the view
// embeds them as values. They are our own writers' output, so a read that
// fails means a bug, and null is the honest value then.
json::Value Embed(std::string_view text) {
  auto v = json::ReadStrict(text, {.max_bytes = 64 << 20, .max_depth = 64});
  return v.ok() ? std::move(*v) : json::Value::Null();
}

}  // namespace

json::Value ToJSON(const ScreenView& s) {
  json::Value v = json::Value::Object();
  v.Add("minutes", s.Minutes);
  if (!s.ExpiresAt.empty()) v.Add("expiresAt", s.ExpiresAt);
  v.Add("options", Embed(screenvideo::MarshalOptions(s.Options)))
      .Add("stats", Embed(screenvideo::MarshalStats(s.Stats)))
      .Add("video", s.Video)
      .Add("image", s.Image)
      .Add("width", s.Width)
      .Add("height", s.Height)
      .Add("frames", s.Frames)
      .Add("source", s.Source);
  return v;
}

json::Value ToJSON(const Snapshot& s) {
  json::Value v = json::Value::Object();
  if (s.InputCustody)
    v.Add("inputCustody", Embed(remoteinput::EncodeCustodySnapshot(*s.InputCustody)));
  if (s.NetworkConfig) v.Add("networkConfig", networkconfig::ToJSON(*s.NetworkConfig));
  if (s.NetworkTelemetry) v.Add("networkTelemetry", networksession::ToJSON(*s.NetworkTelemetry));
  if (s.Terminal) v.Add("terminal", Embed(terminalsession::ConsentJSON(*s.Terminal)));
  // A list that is present but empty leaves the key out, just as an absent one does.
  if (s.Network && !s.Network->empty()) {
    json::Value list = json::Value::Array();
    for (const auto& m : *s.Network) list.Push(networksession::ToJSON(m));
    v.Add("network", std::move(list));
  }
  if (s.Screen) v.Add("screen", ToJSON(*s.Screen));
  // Unlike the optional sections above, this key is always written: null stands for both an unset
  // authority and text that Embed can't parse.
  v.Add("authority", s.Authority ? Embed(*s.Authority) : json::Value::Null());
  v.Add("id", s.ID)
      .Add("feature", s.Feature)
      .Add("action", s.Action)
      .Add("phase", s.Phase)
      .Add("invitation", s.Invitation)
      .Add("answer", s.Answer)
      .Add("consent", s.Consent);
  json::Value events = json::Value::Array();
  // An event that fails to parse becomes null and keeps its place, so the array stays as long as
  // s.Events.
  for (const auto& e : s.Events) events.Push(Embed(e));
  v.Add("events", std::move(events)).Add("error", s.Error);
  return v;
}

std::string SnapshotJSON(const Snapshot& s) { return json::Write(ToJSON(s)); }

std::string TerminalOutputJSON(const TerminalOutput& out) {
  json::Value v = json::Value::Object();
  v.Add("data", base::Base64StdEncode(out.Data)).Add("next", out.Next);
  // A missing "skipped" means zero bytes were lost.
  if (out.Skipped) v.Add("skipped", out.Skipped);
  return json::Write(v);
}

}  // namespace kestry::desktopconnection
