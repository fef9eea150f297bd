// The numbers of the workspace's pages and of its features (the home menu's
// entries), which the pages of every family share.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_SCREENPAGES_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_SCREENPAGES_H_

#include <cstdint>

namespace kestry::terminalui {

enum screenPage : uint8_t {
  screenHome = 0,
  screenChoice = 1,
  screenForm = 2,
  screenRunning = 3,
  screenResult = 4,
  screenMedia = 5,
  screenSource = 6,
  screenSourceOptions = 7,
  screenProvide = 8,
  screenSSH = 9,
};

enum feature : int {
  featureScreen = 0,
  featureRemote = 1,
  featureSSH = 2,
  featureTCP = 3,
  featureCollaboration = 4,
  featureStatus = 5,
  featureTask = 6,
  featureHelp = 7,
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_SCREENPAGES_H_
