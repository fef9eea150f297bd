// The families the session carries. A new family is its folder and one line
// here; the order is the order their hooks run in.
#include <algorithm>
#include <vector>

#include "internal/peersession/bundle/bundle.h"
#include "internal/peersession/collab/collab.h"
#include "internal/peersession/cursor/cursor.h"
#include "internal/peersession/diagnostics/diagnostics.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session_internal.h"

namespace kestry::peersession {

const std::vector<FamilyRegistration>& Registrations() {
  static const std::vector<FamilyRegistration>* const all = new std::vector<FamilyRegistration>{
      diagnostics::DiagnosticsFamily::Registration(),
      bundle::BundleFamily::Registration(),
      collab::CollabFamily::Registration(),
      cursor::CursorFamily::Registration(),
  };
  return *all;
}

namespace {

// Messages are the session's own feature: no descriptor, and every peer
// carries them.
bool ValidMessage(const fc::Request& r) { return r.ResourceDescriptor.empty(); }

const FeatureRule kMessageRule{fc::Message, 16384, 60000, false, &ValidMessage};

}  // namespace

const FeatureRule* FindFeatureRule(fc::Feature feature) {
  if (feature == fc::Message) return &kMessageRule;
  for (const auto& family : Registrations()) {
    for (const auto& rule : family.features) {
      if (rule.feature == feature) return &rule;
    }
  }
  return nullptr;
}

std::vector<fc::Feature> AdvertisedFeatures(bool datagram_channels) {
  std::vector<fc::Feature> out = {fc::Message};
  for (const auto& family : Registrations()) {
    for (const auto& rule : family.features) {
      if (datagram_channels || !rule.needs_datagrams) out.push_back(rule.feature);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestry::peersession
