// The line-mode SSH dialog: one SSH forwarding created or joined by plain
// questions and answers, kept until the user ends it.
#include "internal/terminalui/ssh/sshdialog.h"

#include <thread>
#include <tuple>

#include "internal/base/defer.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

// A null writer is skipped and a failed write is dropped, so output trouble does not change the
// dialog's exit code.
void say(cli::io::Writer* w, std::string_view text) {
  if (w != nullptr) w->WriteString(text).IgnoreError();
}

// `lower` must be a lowercase ASCII letter: for 'q' the other accepted form is 'q' - 'a' + 'A' =
// 'Q'.
bool isLetter(std::string_view line, char lower) {
  return line.size() == 1 && (line[0] == lower || line[0] == lower - 'a' + 'A');
}

// The port of "host:port" or "[v6]:port"; empty when it does not split.
std::string localPort(std::string_view address) {
  // The last colon splits, so "[::1]:22" gives host "[::1]" and port "22". A bare "::1" leaves the
  // host ":" without brackets and is refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= address.size()) return "";
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']')) {
    return "";
  }
  return std::string(address.substr(colon + 1));
}

}  // namespace

// The first two answers are read directly. After that a reader thread hands lines over through a
// queue, and this thread handles the updates, prints and calls the session. `last` keeps the
// newest state, and a typed line is judged by it.
int runFallbackSSH(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
                   cli::io::Writer* err, const sshStartOptions& options) {
  say(out, "\nSSH 连接\n  1 创建邀请   2 加入邀请\n选择：");
  lineResult choice = readLine(in, ctx.get());
  if (!choice.ok || choice.tooLong) return 4;
  const std::string picked(trimSpace(choice.value));
  std::string action;
  if (picked == "1") {
    action = "provide";
    say(out, "要共享的 SSH 服务端口或 IP:端口：");
  } else if (picked == "2") {
    action = "join";
    say(out, "邀请链接或三词短码：");
  } else {
    say(err, "请选择 1 或 2。\n");
    return 2;
  }
  lineResult value = readLine(in, ctx.get());
  // The answer can hold an invitation, so both this path and the normal one wipe it.
  if (!value.ok || value.tooLong) {
    base::Wipe(value.value);
    return 4;
  }
  auto started = startSSHSession(ctx, action, trimSpace(value.value), options);
  base::Wipe(value.value);
  if (!started.ok()) {
    say(err, started.error().text() + "\n");
    return 2;
  }
  std::unique_ptr<sshSession> session = std::move(*started);
  // The reading task ends with this context, which every way out cancels.
  base::ContextPtr readCtx;
  base::CancelFunc stopReading;
  std::tie(readCtx, stopReading) = base::WithCancel(ctx);
  base::Queue<lineResult> lines(1);
  std::thread reader([&in, &lines, readCtx = readCtx] {
    for (;;) {
      lineResult r = readLine(in, readCtx.get());
      if (readCtx->IsDone()) return;
      // Read before the move below empties `r`. The failed read is still queued, which is how the
      // loop learns that the input ended and returns 4.
      const bool last = !r.ok;
      if (lines.Push(*readCtx, std::move(r))) return;
      if (last) return;
    }
  });
  // Declared after `lines` and `reader`, so it runs before either is destroyed: the thread uses
  // `lines` by reference, and destroying a std::thread that is still joinable terminates the
  // program. Cancelling comes before the join, or the reader could keep waiting for input.
  base::Defer finish([&] {
    session->Stop();
    stopReading();
    reader.join();
    session.reset();
  });
  pairingSnapshot last;
  bool wasActive = false;
  bool invitationShown = false;
  std::string shownKey;
  for (;;) {
    // The result is the position in this list: 0 for cancellation, 1 for a typed line, 2 for a
    // session update.
    const int got = base::WaitAny({&ctx->Done(), &lines, &session->Updates()}, std::nullopt);
    if (got == 0) return 4;
    if (got == 2) {
      auto update = session->Updates().TryPop();
      if (!update) {
        // An empty pop on an open queue is only a wake-up; on a closed one the last state decides
        // between exit 1 and 0.
        if (!session->Updates().IsClosed()) continue;
        const std::string& phase = last.Connection.Phase;
        if (phase == "failed" ||
            (last.Pairing.Phase == "failed" && !closedAfterActive(last, wasActive))) {
          // A failure that came without a reason is still a failure.
          say(err, "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。\n");
          return 1;
        }
        say(out, "\nSSH 连接已结束。\n");
        return 0;
      }
      if (update->err) {
        say(err, safeProviderError(update->err) + "\n");
        return 1;
      }
      if (!update->state) continue;
      last = std::move(*update->state);
      const auto& c = last.Connection;
      const auto& p = last.Pairing;
      if (c.Phase == "active") wasActive = true;
      // The connection's own error goes first. Once closedAfterActive holds, the pairing's error
      // is left out, so a pairing that reports "context canceled" after the peer left does not
      // turn a normal end into a failure.
      const std::string& code =
          !c.Error.empty() || closedAfterActive(last, wasActive) ? c.Error : p.Error;
      if (!code.empty()) {
        say(err, safeProviderError(code) + "\n");
        return 1;
      }
      if (action == "provide" && !invitationShown && !p.Link.empty()) {
        say(out, "\n三词短码：" + cleanTerminalText(p.Words) + "\n邀请链接：" +
                     cleanTerminalText(p.Link) + "\n");
        invitationShown = true;
      }
      // A prompt is printed only when this pair of phases changes; repeated states with the same
      // pair, such as "approval/connected", stay silent.
      const std::string key = c.Phase + "/" + p.Phase;
      if (key == shownKey) continue;
      shownKey = key;
      if (p.Phase == "words-approval") {
        say(out, "对方请求三词配对。确认后输入 A，再将显示的核对数字告诉对方：\n");
      } else if (p.Phase == "words-verification" && action == "provide") {
        say(out, "将核对数字 " + cleanTerminalText(p.Code) + " 告诉对方；等待对方输入。\n");
      } else if (p.Phase == "words-verification") {
        say(out, "输入创建方显示的 4 位核对数字：\n");
      } else if (c.Phase == "approval") {
        say(out, "配对完成。输入 A 授权本次 SSH 转发；输入 q 结束：\n");
      } else if (c.Phase == "active") {
        std::string port;
        if (action == "join" && c.Network && !c.Network->empty()) {
          port = localPort((*c.Network)[0].Local);
        }
        if (action == "join" && c.Network && !c.Network->empty()) {
          if (!port.empty()) {
            say(out, "SSH 转发就绪。在本机另开终端：ssh -p " + cleanTerminalText(port) +
                         " 用户名@127.0.0.1\n");
          }
        } else {
          say(out, "SSH 转发已连接。\n");
        }
        say(out, "输入 q 结束连接。\n");
      }
      continue;
    }
    auto line = lines.TryPop();
    if (!line) continue;
    if (!line->ok) return 4;
    if (line->tooLong) {
      say(err, "输入过长，请重试。\n");
      continue;
    }
    const std::string typed(trimSpace(line->value));
    base::Wipe(line->value);
    const auto& c = last.Connection;
    const auto& p = last.Pairing;
    base::Error failed;
    if (isLetter(typed, 'q')) return 0;
    if (p.Phase == "words-approval" && isLetter(typed, 'a')) {
      failed = session->Confirm("");
    } else if (p.Phase == "words-verification" && action == "join" && typed.size() == 4) {
      failed = session->Confirm(typed);
    } else if (c.Phase == "approval" && isLetter(typed, 'a')) {
      failed = session->Approve();
    } else {
      say(out, "当前请按屏幕提示输入；可输入 q 结束。\n");
    }
    // A refused step does not end the dialog: `last` is unchanged and the user can answer again.
    if (failed) say(err, safeProviderError(failed) + "\n");
  }
}

}  // namespace kestry::terminalui
