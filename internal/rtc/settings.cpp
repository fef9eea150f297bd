// Names, environment settings and the configuration helpers of rtc.h.
#include <cstdlib>
#include <cstring>

#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_association.h"

namespace kestry::rtc {
namespace {

// Splits at commas, trims blanks and drops empty items: "a, ,b" gives "a" and "b". `text` must not
// be null; ParseEnvironment checks that first. The items are copies, so they do not depend on the
// environment's memory.
std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> out;
  std::string_view s(text);
  size_t pos = 0;
  // With `<=`, text that is empty or ends in a comma gets one more round; its item is empty and is
  // dropped.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view item = s.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

}  // namespace

// The returned names are string literals, so the views stay valid for good. The same holds for
// each StateName below.
std::string_view SdpTypeName(SdpType type) { return type == SdpType::kOffer ? "offer" : "answer"; }

std::string_view StateName(PeerConnectionState s) {
  // There is no default case, so that a compiler can warn when a new enumerator is not handled.
  // The return after the switch covers values outside the enumeration.
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view StateName(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::kNew:
      return "new";
    case IceConnectionState::kChecking:
      return "checking";
    case IceConnectionState::kConnected:
      return "connected";
    case IceConnectionState::kCompleted:
      return "completed";
    case IceConnectionState::kDisconnected:
      return "disconnected";
    case IceConnectionState::kFailed:
      return "failed";
    case IceConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view StateName(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::kNew:
      return "new";
    case IceGatheringState::kGathering:
      return "gathering";
    case IceGatheringState::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string_view StateName(SignalingState s) {
  switch (s) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view StateName(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "unknown";
}

// Takes the values as arguments rather than reading the environment, so tests can pass any
// combination. Only a null server list brings in the default server; addresses have no default.
EnvironmentSettings ParseEnvironment(const char* ice_servers, const char* ice_addresses) {
  EnvironmentSettings s;
  if (ice_servers == nullptr) {
    s.ice_servers.emplace_back(kDefaultIceServer);
  } else {
    s.ice_servers = SplitList(ice_servers);
  }
  if (ice_addresses != nullptr) s.ice_addresses = SplitList(ice_addresses);
  return s;
}

// Read once, on the first call, and then shared by all callers; later changes to the variables
// have no effect. The language makes this first initialization safe across threads.
const EnvironmentSettings& Environment() {
  static const EnvironmentSettings settings =
      ParseEnvironment(std::getenv("KESTRY_ICE_SERVERS"), std::getenv("KESTRY_ICE_ADDRESSES"));
  return settings;
}

// All URLs go into a single server entry with the two other fields empty. No URLs means no entry
// at all, not an entry with an empty list.
Configuration ConfigurationFromUrls(const std::vector<std::string>& urls) {
  Configuration c;
  if (!urls.empty()) c.ice_servers.push_back(IceServer{urls, "", ""});
  return c;
}

namespace sctp {

// Only the exact text "loss" selects kLoss. Null, an empty string and any other spelling, such as
// "Loss", give kModel.
Congestion ParseCongestion(const char* value) {
  // The stack's own control stays selectable, for comparison.
  return value != nullptr && std::strcmp(value, "loss") == 0 ? Congestion::kLoss
                                                             : Congestion::kModel;
}

// Fixed at the first call for the rest of the process, like Environment().
Congestion CongestionFromEnvironment() {
  static const Congestion congestion = ParseCongestion(std::getenv("KESTRY_SCTP_CONGESTION"));
  return congestion;
}

}  // namespace sctp

// Every caller shares one Api, built on the first call. The static pointer holds a reference, so
// it outlives any caller's copy until static objects are destroyed at exit.
std::shared_ptr<Api> Api::Default() {
  static const std::shared_ptr<Api> api = [] {
    ApiSettings s;
    // Only the addresses are taken over here; the ICE servers from the environment are not part of
    // these settings.
    s.ice_addresses = Environment().ice_addresses;
    return std::make_shared<Api>(std::move(s));
  }();
  return api;
}

}  // namespace kestry::rtc
