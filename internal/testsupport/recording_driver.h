// A remote-input driver that records every call, for tests of the input
// lease and the remote session. Calls can be made to fail by kind.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_RECORDING_DRIVER_H_
#define KESTRY_INTERNAL_TESTSUPPORT_RECORDING_DRIVER_H_

#include <mutex>
#include <string>
#include <vector>

#include "internal/remoteinput/remoteinput.h"

namespace kestry::testsupport {

class RecordingDriver : public remoteinput::Driver {
 public:
  // Calls read "move 1 2", "button 0 down", "key KeyA up", "wheel 120";
  // "check" calls are counted, not recorded.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int Checks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return checks_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // Failures by call kind: "check", "move", "button", "key-down", "key-up",
  // "button-up", "wheel". An empty error clears it.
  void FailWith(const std::string& kind, base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kind == "check") check_err_ = err;
    if (kind == "move") move_err_ = err;
    if (kind == "button") button_err_ = err;
    if (kind == "button-up") button_up_err_ = err;
    if (kind == "key-down") key_down_err_ = err;
    if (kind == "key-up") key_up_err_ = err;
    if (kind == "wheel") wheel_err_ = err;
  }

  base::Error Button(uint8_t button, bool down) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (button_err_) return button_err_;
    if (!down && button_up_err_) return button_up_err_;
    calls_.push_back("button " + std::to_string(button) + (down ? " down" : " up"));
    return base::Error();
  }
  base::Error Check() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++checks_;
    return check_err_;
  }
  base::Error Key(const std::string& code, bool down) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (down && key_down_err_) return key_down_err_;
    if (!down && key_up_err_) return key_up_err_;
    calls_.push_back("key " + code + (down ? " down" : " up"));
    return base::Error();
  }
  base::Error Move(uint16_t x, uint16_t y) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (move_err_) return move_err_;
    calls_.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    return base::Error();
  }

 protected:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int checks_ = 0;
  base::Error check_err_, move_err_, button_err_, button_up_err_, key_down_err_, key_up_err_,
      wheel_err_;
};

// The same, with a wheel.
class RecordingWheelDriver : public RecordingDriver, public remoteinput::WheelDriver {
 public:
  base::Error Wheel(int32_t delta) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (wheel_err_) return wheel_err_;
    calls_.push_back("wheel " + std::to_string(delta));
    return base::Error();
  }
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_RECORDING_DRIVER_H_
