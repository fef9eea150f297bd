// A scripted screen provider for the tests of the provide page and of the
// workspace that shows it: it records its calls and plays back states.
#ifndef KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERTESTING_H_
#define KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERTESTING_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/terminalui/provider/providerpage.h"

namespace kestry::terminalui::testing {

// A scripted provider: the states it returns in order, the last one again.
class FakeProvider : public providerController {
 public:
  struct Record {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::string> states;
    size_t next = 0;
    base::Error startErr;
    // One token per State call, so that no state is polled before the test
    // has taken the one before it; without `gated` State answers at once.
    bool gated = true;
    base::Queue<int> gate{16};
    void Add(std::string c) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(c));
    }
  };
  explicit FakeProvider(Record* r) : r_(r) {}
  base::Error Approve(std::string_view id) override {
    r_->Add("Approve " + std::string(id));
    return {};
  }
  void Close() override { r_->Add("Close"); }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    r_->Add("ConfirmWords " + std::string(id) + " [" + std::string(code) + "]");
    return {};
  }
  base::Result<std::vector<desktopcapture::Source>> Sources() override {
    return std::vector<desktopcapture::Source>{};
  }
  base::Result<std::string> StartWithOptions(std::string_view feature, std::string_view source,
                                             int minutes, const screenvideo::Options&) override {
    r_->Add("Start " + std::string(feature) + " " + std::string(source) + " " +
            std::to_string(minutes));
    if (r_->startErr) return r_->startErr;
    return std::string("share-1");
  }
  base::Result<std::string> State(std::string_view) override {
    if (r_->gated && !r_->gate.Pop(*base::Background()).ok()) {
      return base::Error::New("GATE_CLOSED");
    }
    std::lock_guard<std::mutex> lock(r_->mu);
    const size_t i = std::min(r_->next++, r_->states.size() - 1);
    return r_->states[i];
  }
  base::Error Stop(std::string_view id) override {
    r_->Add("Stop " + std::string(id));
    return {};
  }

 private:
  Record* r_;
};

}  // namespace kestry::terminalui::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERTESTING_H_
