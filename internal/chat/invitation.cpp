/*
 * Builds an invitation view's JSON by hand and moves the view from phase to phase. Encode appends
 * to one growing string, so the order of its calls is the order of the fields. applyPhase edits
 * the view in place.
 */
#include "internal/chat/invitation.h"

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace kestry::chat {

namespace {

void AppendTime(std::string& out, const std::optional<TimePoint>& t) {
  // A time never set is written as the calendar's first instant, the form
  // peers of the desktop edition read as "no time".
  base::json::AppendQuoted(out, t ? base::FormatRFC3339NanoUTC(*t) : "0001-01-01T00:00:00Z");
}

// Writes the comma that ends the previous field, which is why the first key passes true: the text
// starts {"verificationDeadline": and the next key adds ,"attemptsRemaining":.
void Key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  base::json::AppendQuoted(out, name);
  out.push_back(':');
}

}  // namespace

std::string Encode(const InviteView& v) {
  std::string out = "{";
  Key(out, "verificationDeadline", true);
  AppendTime(out, v.VerificationDeadline);
  Key(out, "attemptsRemaining");
  out += std::to_string(v.AttemptsRemaining);
  Key(out, "id");
  base::json::AppendQuoted(out, v.ID);
  Key(out, "conversation");
  base::json::AppendQuoted(out, v.Conversation);
  Key(out, "link");
  base::json::AppendQuoted(out, v.Link);
  Key(out, "words");
  base::json::AppendQuoted(out, v.Words);
  Key(out, "qr");
  if (v.QR.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < v.QR.size(); ++i) {
      if (i > 0) out.push_back(',');
      base::json::AppendQuoted(out, v.QR[i]);
    }
    out.push_back(']');
  }
  Key(out, "phase");
  base::json::AppendQuoted(out, v.Phase);
  Key(out, "code");
  base::json::AppendQuoted(out, v.Code);
  Key(out, "expiresAt");
  AppendTime(out, v.ExpiresAt);
  Key(out, "error");
  base::json::AppendQuoted(out, v.Error);
  out.push_back('}');
  return out;
}

void applyPhase(InviteView& view, std::string_view phase, std::string_view code) {
  // The prefix matches verify-display and verify-input alike. Returning here keeps the old Error
  // too, not just the old Phase.
  if (phase == PhaseRetrying && view.Phase.starts_with("verify")) return;
  view.Phase = std::string(phase);
  view.Error = std::string(code);
  // "failed" isn't cleared, so a joiner still sees the words it typed.
  if (phase == PhaseConnected || phase == PhaseExpired) {
    view.Link.clear();
    view.Words.clear();
    view.QR.clear();
    view.Code.clear();
  }
}

}  // namespace kestry::chat
