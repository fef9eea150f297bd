#include "internal/terminalui/loop.h"

#include <cstdlib>
#include <random>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui {
namespace {

constexpr size_t kPassThroughPiece = 4096;

// After the remote shell: whatever it left behind (an open string, a scroll
// region, origin mode, autowrap off, another character set, attributes, a
// shown cursor, application keypad) would corrupt every later frame.
constexpr std::string_view kPassThroughReset =
    "\x18\x1b\\\x1b[?1049h\x1b[r\x1b[?6l\x1b[?7h\x1b(B\x0f\x1b[0m\x1b[?25l\x1b[?1l\x1b>";

enum Source {
  kContextDone,
  kKey,
  kOutputEvent,
  kResult,
  kRemoteTerminal,
  kRenderResult,
  kSSHUpdate,
  // The registered families' queues follow, in registration order.
  kSourceCount,
};

class Loop {
 public:
  Loop(const base::ContextPtr& ctx, Workspace& ws, const loopIO& io)
      : ctx_(ctx),
        ws_(ws),
        ui_(ws.ui()),
        ssh_(ws.ssh().ui()),
        io_(io),
        random_(std::random_device{}()) {}

  int Run() {
    base::TimePoint next_tick = base::Clock::now() + kTick;
    for (;;) {
      const std::vector<pageFamily*>& families = ws_.families();
      std::vector<const base::Waitable*> sources(kSourceCount + families.size());
      sources[kContextDone] = &ctx_->Done();
      sources[kKey] = io_.keys;
      sources[kOutputEvent] = &ui_.outputEvents;
      sources[kResult] = &ui_.results;
      if (!renderBusy_ && ssh_.sshTerminalPass && ssh_.ssh) {
        sources[kRemoteTerminal] = &ssh_.ssh->TerminalOutput();
      }
      sources[kRenderResult] = &io_.writer->Done();
      if (ssh_.ssh) sources[kSSHUpdate] = &ssh_.ssh->Updates();
      for (size_t i = 0; i < families.size(); ++i) {
        sources[kSourceCount + i] = families[i]->updates();
      }
      std::vector<const base::Waitable*> watched;
      std::vector<int> index;
      for (int i = 0; i < static_cast<int>(sources.size()); ++i) {
        if (sources[i] != nullptr) {
          watched.push_back(sources[i]);
          index.push_back(i);
        }
      }
      const int got = base::WaitAny(watched, next_tick);
      if (got < 0) {
        const base::TimePoint now = base::Clock::now();
        next_tick = std::max(next_tick + kTick, now);
        if (next_tick == now) next_tick = now + kTick;
        if (auto code = Tick()) return *code;
        continue;
      }
      // Several ready sources take turns at random, so none starves another.
      std::vector<int> ready;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (watched[i]->Ready()) ready.push_back(index[i]);
      }
      if (ready.empty()) continue;
      const int source = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random_)];
      if (auto code = Handle(source)) return *code;
    }
  }

 private:
  std::optional<int> Handle(int source) {
    switch (source) {
      case kContextDone:
        ws_.stopAll();
        return 4;
      case kKey: {
        auto byte = io_.keys->TryPop();
        if (!byte) {
          if (!io_.keys->IsClosed()) return std::nullopt;
          // The terminal's input is gone (read error or end of input): no key
          // can leave the workspace any more, so it ends as on an interrupt.
          ws_.stopAll();
          return 4;
        }
        if (ssh_.sshTerminalPass) {
          PassThroughInput(*byte);
          return std::nullopt;
        }
        if (ws_.decodeByte(*byte) == InputOutcome::kQuit) return 0;
        return std::nullopt;
      }
      case kOutputEvent: {
        auto piece = ui_.outputEvents.TryPop();
        if (piece && (ui_.page == screenRunning || ui_.page == screenResult)) {
          ws_.appendOutput(piece->text);
        }
        if (piece) base::Wipe(piece->text);
        ws_.setDirty(true);
        return std::nullopt;
      }
      case kResult: {
        if (auto code = ui_.results.TryPop()) ws_.finishCommand(*code);
        ws_.setDirty(true);
        return std::nullopt;
      }
      case kRemoteTerminal: {
        auto bytes = ssh_.ssh->TerminalOutput().TryPop();
        if (bytes && !bytes->empty()) Send(std::move(*bytes), /*painted=*/false);
        return std::nullopt;
      }
      case kRenderResult:
        RenderResultArrived();
        return std::nullopt;
      case kSSHUpdate: {
        auto update = ssh_.ssh->Updates().TryPop();
        if (update) {
          ws_.ssh().applySSHUpdate(update->state, update->err, true);
        } else if (ssh_.ssh->Updates().IsClosed()) {
          ws_.ssh().applySSHUpdate(std::nullopt, base::Error(), false);
        }
        return std::nullopt;
      }
      default:
        if (source >= kSourceCount) {
          ws_.families()[static_cast<size_t>(source - kSourceCount)]->takeUpdate();
          ws_.setDirty(true);
        }
        return std::nullopt;
    }
  }

  void RenderResultArrived() {
    auto result = io_.writer->Done().TryPop();
    if (!result) return;
    ui_.renderPending = false;
    if (pictureInFlight_ && !result->err)
      ws_.media().pictureWritten(result->duration, pictureBytes_);
    pictureInFlight_ = false;
    if (result->err) {
      ui_.status = "终端画面写入失败：" + result->err.text();
      ui_.previous.clear();
      ui_.clearScreen = true;
    }
    renderBusy_ = false;
    ws_.setDirty(true);
  }

  void Send(base::Bytes frame, bool painted) {
    renderBusy_ = true;
    if (painted) ui_.renderPending = true;
    io_.writer->Send(std::move(frame));
  }
  void Send(std::string_view frame, bool painted) {
    const base::ByteView bytes = base::AsBytes(frame);
    Send(base::Bytes(bytes.begin(), bytes.end()), painted);
  }

  void PassThroughInput(uint8_t first) {
    bool leave = first == 0x1D;
    base::Bytes piece;
    if (!leave) {
      piece.push_back(first);
      while (piece.size() < kPassThroughPiece) {
        auto more = io_.keys->TryPop();
        if (!more) break;
        if (*more == 0x1D) {
          leave = true;
          break;
        }
        piece.push_back(*more);
      }
    }
    base::Error err;
    if (!piece.empty() && ssh_.ssh) err = ws_.ssh().forwardTerminalInput(piece);
    base::Wipe(base::MutableByteView(piece));
    if (!err && !leave) return;
    if (err) {
      ui_.status = safeProviderError(err);
      ssh_.sshEndReason = ui_.status;
      ssh_.sshFailed = true;
    }
    ws_.ssh().stopSSH();
    if (leave) ws_.returnHome();
    ssh_.sshTerminalPass = false;
    ssh_.sshTerminalReset = true;
    ws_.setDirty(true);
  }

  std::optional<int> Tick() {
    ws_.decoderTimeouts();
    for (pageFamily* f : ws_.families()) f->tick();
    if (io_.windowSize) {
      // Compared with the size the terminal had at the last look, not the
      // one the layout uses: a size too small to take leaves the layout as
      // it was, but the terminal has cut or moved what it showed, so that
      // change, and the return from it to the layout's own size, repaint
      // the whole screen too.
      if (auto size = io_.windowSize();
          size && (size->columns != seenColumns_ || size->rows != seenRows_)) {
        seenColumns_ = size->columns;
        seenRows_ = size->rows;
        if (size->columns >= tty::kMinColumns && size->rows >= tty::kMinRows &&
            (size->columns != ui_.width || size->rows != ui_.height)) {
          ui_.width = size->columns;
          ui_.height = size->rows;
          if (ssh_.sshTerminalPass && ssh_.ssh) ssh_.ssh->ResizeTerminal(ui_.width, ui_.height);
        }
        ui_.previous.clear();
        ui_.clearScreen = true;
        ws_.setDirty(true);
      }
    }
    const bool remote_active = ws_.ssh().sshTerminalActive();
    if (remote_active && !ssh_.sshTerminalPass && !renderBusy_) {
      ssh_.ssh->ResizeTerminal(ui_.width, ui_.height);
      ui_.mouseTracking = 0;
      Send(tty::kPassThroughStart, /*painted=*/false);
      ssh_.sshTerminalPass = true;
      ws_.setDirty(false);
      return std::nullopt;
    }
    if (!remote_active && ssh_.sshTerminalPass) {
      ssh_.sshTerminalPass = false;
      ssh_.sshTerminalReset = true;
    }
    if (ssh_.sshTerminalReset && !renderBusy_) {
      ui_.mouseTracking = 0;
      Send(std::string(tty::kPassThroughEnd) + std::string(kPassThroughReset), /*painted=*/false);
      ssh_.sshTerminalReset = false;
      ui_.clearScreen = true;
      ws_.setDirty(true);
      return std::nullopt;
    }
    if (ws_.dirty() && !renderBusy_ && !ssh_.sshTerminalPass && !ssh_.sshTerminalReset) {
      const base::TimePoint started = ws_.now();
      std::string frame;
      ws_.draw(frame);
      ws_.setDirty(false);
      if (!frame.empty()) {
        ui_.renderStartedAt = started;
        pictureInFlight_ = ui_.imagePainted;
        pictureBytes_ = frame.size();
        Send(frame, /*painted=*/true);
      }
    }
    return std::nullopt;
  }

  base::ContextPtr ctx_;
  Workspace& ws_;
  screenUI& ui_;
  sshUI& ssh_;
  const loopIO& io_;
  std::minstd_rand random_;
  // The terminal's size at the last tick, taken or not.
  int seenColumns_ = ui_.width;
  int seenRows_ = ui_.height;
  bool renderBusy_ = false;
  // The update being written carries a picture of this many bytes.
  bool pictureInFlight_ = false;
  size_t pictureBytes_ = 0;
};

}  // namespace

int loop(const base::ContextPtr& ctx, Workspace& ws, const loopIO& io) {
  const int code = Loop(ctx, ws, io).Run();
  // Sessions stopped on the way out finish before the terminal is restored.
  ws.ssh().stopSSH();
  for (pageFamily* f : ws.families()) f->stop();
  ws.joinRetired();
  return code;
}

std::pair<int, bool> runFullscreenIfTerminal(const base::ContextPtr& ctx, int in_fd, int out_fd,
                                             const std::string& connect_url,
                                             const Dispatch& dispatch, const Backends& backends,
                                             const std::function<void(Workspace&)>& prepare) {
  if (!tty::capable(in_fd, out_fd, std::getenv("TERM"))) return {0, false};
  const auto size = tty::windowSize(out_fd);
  if (!size) return {0, false};
  auto session = tty::Session::Enter(in_fd, out_fd);
  if (!session) return {0, false};
  auto [workspace_ctx, cancel] = base::WithCancel(ctx);
  int code;
  bool cut;
  {
    // SIGTERM and SIGHUP now end the workspace like the interrupt; raw mode
    // has no ISIG, and the default action would leave the terminal raw.
    tty::SignalWake signals(cancel);
    const base::SteadyNowFunc now = base::SteadyNow();
    Workspace ws(now);
    ws.ui().width = size->columns;
    ws.ui().height = size->rows;
    ws.attach(workspace_ctx, connect_url, dispatch);
    ws.hooks().newMediaController = backends.newMediaController;
    ws.hooks().newSSHController = backends.newSSHController;
    ws.hooks().openChat = backends.openChat;
    if (prepare) prepare(ws);
    tty::TtyOutput output(out_fd, now);
    tty::RenderWriter writer(output, now);
    tty::KeyReader keys(in_fd);
    loopIO io;
    io.keys = &keys.Keys();
    io.writer = &writer;
    io.windowSize = [out_fd] { return tty::windowSize(out_fd); };
    code = loop(workspace_ctx, ws, io);
    keys.Stop();
    // The leave sequence goes out only after the frame being written, so it
    // cannot land inside that frame; the writer's deadline bounds the wait.
    writer.Close();
    cut = writer.cut();
    session->Restore(cut);
  }
  cancel();
  return {code, true};
}

}  // namespace kestry::terminalui
