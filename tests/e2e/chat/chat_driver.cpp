// A test-only chat device for the two-process tests: a store, optionally
// the LAN side, and the engine, driven by commands on standard input, one
// JSON object per output line. Never installed.
//
//   chat_driver fakes                        prints {"origin":...}; runs until stdin ends
//   chat_driver engine --origin O            native links through the services at O
//   chat_driver engine --origin O --dial-bound MS   with a shorter bound on each native dial
//   chat_driver engine --seed 1 --lan 2      LAN only, one private conversation with seed 2
//
// Commands: invite KIND NAME | invite-to CONV | join TEXT | invitation ID |
// confirm ID CODE | send CONV BODY | snapshot | messages CONV | dials | close
// (`dials`: how many native dials the engine has made).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/chat/engine.h"
#include "internal/chat/lan.h"
#include "internal/chat/native_dial.h"
#include "internal/chat/store.h"
#include "internal/chat/test_util.h"
#include "internal/testsupport/chat_link.h"
#include "internal/testsupport/fake_services.h"

namespace kestry {
namespace {

// Pairs start at argv[2], after the mode. A last name without a value is dropped, and a repeated
// name keeps its last value: `engine --origin O --seed` yields only --origin.
std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

// `json` must already be encoded, since it is written as it stands. std::endl flushes, so a reader
// on a pipe gets each line at once.
void Line(std::string_view key, std::string_view json) {
  std::cout << "{\"" << key << "\":" << json << "}" << std::endl;
}

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s, /*escape_html=*/true);
  return out;
}

// Errors go to standard output as JSON too, so the reader finds a command's failure where it looks
// for the answer.
void Failed(const base::Error& err) { Line("error", Quoted(err.text())); }

// The names of this process's threads but the main one.
std::vector<std::string> OtherThreads() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which readdir lists beside the thread ids.
      if (e->d_name[0] == '.') continue;
      // The main thread's id equals the process id.
      if (std::to_string(getpid()) == e->d_name) continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // A thread that ends before its comm file is read leaves an empty name, which is still
      // listed.
      std::getline(comm, name);
      out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

std::string JSONList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + Quoted(v[i]);
  return out + "]";
}

int RunFakes() {
  auto services = testsupport::FakeServices::Start({});
  if (!services.ok()) {
    Failed(services.error());
    return 1;
  }
  Line("origin", Quoted((*services)->Origin()));
  std::string line;
  // The services live as long as this scope, so blocking here keeps them up; input lines are
  // ignored and end of input stops them.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int RunEngine(std::map<std::string, std::string> flags) {
  // Taken before the store, the LAN side or the engine exists, so the closing line can set the
  // threads left over against these.
  const std::vector<std::string> baseline = OtherThreads();
  auto ctx = base::Background();
  std::unique_ptr<chat::Store> store;
  std::string conv_for_lan;
  if (flags.count("--seed")) {
    // A known identity and one private conversation with the peer's, made
    // here because invitations travel only over native links.
    const auto self_n = static_cast<uint8_t>(std::stoi(flags["--seed"]));
    // --seed needs --lan beside it: a missing flag reads as an empty string, on which stoi throws.
    const auto peer_n = static_cast<uint8_t>(std::stoi(flags["--lan"]));
    chat::Identity self = chat::testing::TestIdentity(self_n);
    chat::Identity peer = chat::testing::TestIdentity(peer_n);
    // The lower number owns the conversation and is listed first, so both processes build the same
    // manifest: seed 1 with lan 2 and seed 2 with lan 1 both give owner 1 and members 1, 2.
    const chat::Identity& owner = self_n < peer_n ? self : peer;
    chat::Manifest conv =
        chat::testing::MakeManifest(owner, {&owner, self_n < peer_n ? &peer : &self},
                                    chat::testing::ConvID(1), 1, "", "private");
    char tmpl[] = "/tmp/kestry-chat-e2e-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    const std::string dir = mkdtemp(tmpl);
    auto opened = chat::openStoreIdentity(dir, chat::testing::TestIdentity(self_n));
    if (!opened.ok()) {
      Failed(opened.error());
      return 1;
    }
    store = std::move(*opened);
    if (base::Error err =
            store->CreateConversation(conv, "permanent", std::chrono::system_clock::now())) {
      Failed(err);
      return 1;
    }
    conv_for_lan = conv.ID;
  } else {
    auto opened = chat::OpenEphemeralStore("driver");
    if (!opened.ok()) {
      Failed(opened.error());
      return 1;
    }
    store = std::move(*opened);
  }
  // Copied now because the directory is still needed after the store has been reset.
  const std::string dir = store->dir();

  std::shared_ptr<chat::LAN> lan;
  // A LAN side that fails to open does not end the run: lan stays null and the engine is given the
  // error instead.
  base::Error lan_error;
  if (flags.count("--lan")) {
    auto opened = chat::OpenLAN(ctx, store.get(), "0.0.0.0:39178", /*discover=*/true);
    if (opened.ok()) {
      lan = std::move(*opened);
    } else {
      lan_error = opened.error();
    }
  }
  std::unique_ptr<testsupport::CachingLoader> loader;
  chat::Dial dial;
  // The counter is shared with the dial function, which the engine may keep, and is atomic so
  // `dials` can read it while a dial runs on another thread.
  auto dials = std::make_shared<std::atomic<int>>(0);
  if (flags.count("--origin")) {
    loader = std::make_unique<testsupport::CachingLoader>(flags["--origin"]);
    dial = [native = chat::NativeDial(loader->Func()), dials](
               const base::ContextPtr& c, base::ByteView secret, bool initiator) {
      // Counted before the attempt, so failed dials count too.
      ++*dials;
      return native(c, secret, initiator);
    };
  }
  chat::EngineOptions options;
  options.invitation_origin = "https://chat.example";
  if (flags.count("--dial-bound")) {
    options.native_dial_bound = std::chrono::milliseconds(std::stoi(flags["--dial-bound"]));
  }
  auto engine =
      chat::Engine::NewWithLANStatus(ctx, store.get(), dial, lan, lan_error, std::move(options));
  // Set before the first command is read, so no command can reach the engine without it.
  if (loader) engine->ShortDial = testsupport::TemporaryLinkShortDial(loader->Func());
  Line("ready",
       "{\"self\":" + Quoted(store->Self().ID) + ",\"conversation\":" + Quoted(conv_for_lan) + "}");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd;
    // Returns what is left of the line after the words already taken with >>, less the one
    // separating space. After "send" and the conversation are read from "send c1 hi  there", it
    // gives "hi  there" with its inner spaces kept.
    auto rest = [&] {
      std::string r;
      std::getline(in, r);
      return r.empty() ? r : r.substr(1);
    };
    auto view = [](const base::Result<chat::InviteView>& v) {
      if (v.ok()) {
        Line("invite", chat::Encode(*v));
      } else {
        Failed(v.error());
      }
    };
    if (cmd == "invite") {
      in >> a;
      view(engine->Invite("", a, rest()));
    } else if (cmd == "invite-to") {
      in >> a;
      view(engine->Invite(a, "", ""));
    } else if (cmd == "join") {
      view(engine->Join(rest()));
    } else if (cmd == "invitation") {
      in >> a;
      view(engine->Invitation(a));
    } else if (cmd == "confirm") {
      in >> a >> b;
      if (base::Error err = engine->ConfirmWords(a, b)) {
        Failed(err);
      } else {
        Line("confirmed", Quoted(a));
      }
    } else if (cmd == "send") {
      in >> a;
      auto sent = engine->Send(a, rest());
      if (sent.ok()) {
        Line("sent", Quoted(sent->ID));
      } else {
        Failed(sent.error());
      }
    } else if (cmd == "snapshot") {
      auto snap = engine->Snapshot();
      if (snap.ok()) {
        Line("snapshot", chat::Encode(*snap));
      } else {
        Failed(snap.error());
      }
    } else if (cmd == "messages") {
      in >> a;
      auto page = engine->Messages(a, 0);
      if (!page.ok()) {
        Failed(page.error());
        continue;
      }
      // Each view is already JSON, so the array is joined by hand; no messages gives "[]".
      std::string out = "[";
      for (size_t i = 0; i < page->views.size(); ++i) {
        if (i) out.push_back(',');
        out.append(chat::Encode(page->views[i]));
      }
      Line("messages", out + "]");
    } else if (cmd == "dials") {
      Line("dials", std::to_string(dials->load()));
    } else if (cmd == "close") {
      // Leaves the loop as end of input does, so both take the same shutdown below.
      break;
    } else {
      // An empty line lands here as well; the loop goes on after the error.
      Failed(base::Error::New("UNKNOWN_COMMAND"));
    }
  }
  // The workspace's order: the engine, then the store.
  engine->Close();
  // The engine and the LAN side were both given the store's raw pointer, so both are let go before
  // the store is.
  engine.reset();
  lan.reset();
  (void)store->Close();
  store.reset();
  // Only with --seed did this function make the directory itself. Otherwise it is left to the
  // ephemeral store, and "files" below shows whether it is gone.
  if (flags.count("--seed")) std::filesystem::remove_all(dir);
  // Printed after everything is torn down, so a name in "threads" that is not in "before" belongs
  // to a thread that outlived the engine.
  Line("closed", "{\"threads\":" + JSONList(OtherThreads()) + ",\"before\":" + JSONList(baseline) +
                     ",\"files\":" + (std::filesystem::exists(dir) ? "true" : "false") + "}");
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  // A missing mode becomes an empty string and ends in the usage text with status 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fakes") return kestry::RunFakes();
  if (mode == "engine") return kestry::RunEngine(kestry::Flags(argc, argv));
  std::cerr << "usage: chat_driver fakes | engine [--origin O] [--seed N --lan M]\n";
  return 2;
}
