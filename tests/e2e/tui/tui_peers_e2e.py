#!/usr/bin/env python3
"""End-to-end tests of `kestry tui` sessions that need a peer.

Two real `kestry tui` processes meet through the fake rendezvous service and
issuer (facade_driver serve) on loopback. The chat opens its LAN side on all
IPv4 addresses and probes for peers, so every suite that starts a chat runs
inside a loopback-only network namespace (`unshare -n`, as root; exit 77
when that is not possible).

ChatLine drives the line-mode chat of menu entry 5 over pipes, ChatTmux the
full-screen chat in two tmux panes, SSHLine the line-mode SSH dialog of
entry 7, SSHTmux an SSH forwarding to a real sshd on loopback used by the real
`ssh`, TCPTmux a provider and a joiner of two TCP echo services in two
tmux panes (ports, approval, the detail page), TerminalTmux the built-in
terminal joined to the driver's test shell.

    tui_peers_e2e.py --binary PATH --driver PATH --tmux PATH SUITE
"""

import argparse
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kestry_e2e  # noqa: E402

BINARY = DRIVER = TMUX = None
TIMEOUT = 60.0

CHAT_DIALOG = ("协作聊天 · 与 Windows 桌面版使用同一聊天协议\n"
               "1 创建聊天邀请  2 加入已有聊天  0 返回\n选择：")
PROMPT = "结束："  # every prompt of the chat loop ends so


def until(what, pred, limit=TIMEOUT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what + "; last: %r" % (got,))


class Service(kestry_e2e.FakeServices):
    """The fake rendezvous service and issuer on loopback."""

    def __init__(self):
        super().__init__(DRIVER)

    def env(self):
        return kestry_e2e.peer_env(origin=self.origin, site=kestry_e2e.HTTPS_SITE,
                                   LANG="C.UTF-8")


class LineChat:
    """One `kestry tui` in line mode, in its chat dialog."""

    def __init__(self, env):
        self.p = kestry_e2e.Process(["tui"], env=env)
        self.seen = 0

    def say(self, text):
        """Sends one line and returns the text written up to the next prompt."""
        self.p.send(text.encode() + b"\n")
        return self.pass_text()

    def pass_text(self):
        while PROMPT.encode() not in self.p.out[self.seen:]:
            chunk = self.p._read_some(self.p.proc.stdout)
            if not chunk:
                raise AssertionError("output ended; got %r" % self.p.out[self.seen:])
            self.p.out += chunk
        end = self.p.out.index(PROMPT.encode(), self.seen) + len(PROMPT.encode())
        text = self.p.out[self.seen:end].decode()
        self.seen = end
        return text

    def refresh_until(self, pattern):
        last = [""]

        def check():
            last[0] = self.say("")
            return re.search(pattern, last[0])
        try:
            return until(pattern, check)
        except AssertionError as e:
            raise AssertionError("%s\nlast pass: %s" % (e, last[0]))

    def quit(self):
        self.p.send(b"quit\n")
        return self.p.finish()


def test_chat_line():
    with Service() as service:
        env = service.env()
        a = LineChat(env)
        a.p.send(b"5\n1\n")
        shown = a.pass_text()
        assert CHAT_DIALOG in shown, shown
        link = re.search(r"邀请链接：(https://127\.0\.0\.1/sessions#chat\.v1\.\S+)\n", shown)
        words = re.search(r"三词短码：([a-z]+ [a-z]+ [a-z]+)\n", shown)
        assert link and words, shown
        assert "正在等待对方加入；请保持此页打开。\n输入 refresh 刷新连接状态，或 quit 结束：" in shown

        b = LineChat(env)
        b.p.send(b"5\n2\n" + words.group(1).upper().encode() + b"\n")
        b.pass_text()
        b.refresh_until(r"请输入创建方设备上显示的四位核验数字。\n输入对方显示的四位核验数字")
        code = a.refresh_until(r"请对照双方设备上的四位核验数字：(\d{4})\n").group(1)
        wrong = "1111" if code == "0000" else "0000"
        b.say(wrong)
        # The exchange takes one code at a time: the right one is refused
        # until the wrong one has been answered.
        until("the code taken", lambda: "核验数字未通过" not in b.say(code))
        b.refresh_until(r"邀请核验已完成")
        a.refresh_until(r"邀请核验已完成\n\n对方在线")

        # A peer's controls never reach the terminal; the text around them does.
        a.say("hello \x1b[2Jfrom\u009b A\u202e!")
        got = b.refresh_until(r"对方：hello from A!\n").string
        assert "\x1b" not in got and "\u009b" not in got and "\u202e" not in got, got
        b.say("reply from B")
        a.refresh_until(r"对方：reply from B\n")
        a.refresh_until(r"我：hello from A!（对方已确认收到）")

        for side in (a, b):
            code_, out, err = side.quit()
            assert (code_, err) == (0, b""), (code_, err)
            assert b"\x1b" not in out

        # A join by the link needs no code: the link carries the secret.
        c = LineChat(env)
        c.p.send(b"5\n1\n")
        link = re.search(r"邀请链接：(https://127\.0\.0\.1/sessions#chat\.v1\.\S+)\n",
                         c.pass_text()).group(1)
        d = LineChat(env)
        d.p.send(b"5\n2\n" + link.encode() + b"\n")
        d.pass_text()
        d.refresh_until(r"邀请核验已完成")
        c.refresh_until(r"邀请核验已完成\n\n对方在线")
        d.say("joined by link")
        c.refresh_until(r"对方：joined by link\n")
        for side in (c, d):
            code_, out, err = side.quit()
            assert (code_, err) == (0, b""), (code_, err)


def test_chat_tmux():
    import tui_e2e
    tui_e2e.BINARY, tui_e2e.TMUX = BINARY, TMUX
    with Service() as service:
        env = {k: v for k, v in service.env().items() if k.startswith("KESTRY_")}
        a = tui_e2e.TmuxPane(120, 40, env=env)
        b = tui_e2e.TmuxPane(120, 40, env=env)
        try:
            a.tmux("set-option", "-g", "set-clipboard", "on")
            a.wait_text("Enter 打开所选")
            a.keys("5", "1")
            shown = "\n".join(a.wait_text("三词短码："))
            words = re.search(r"三词短码：([a-z]+ [a-z]+ [a-z]+)", shown).group(1)
            assert re.search(r"邀请链接：https://127\.0\.0\.1/sessions#chat\.v1\.", shown), shown
            a.keys("C-w")
            until("the words in tmux's buffer",
                  lambda: a.tmux("show-buffer", check=False).strip() == words)

            b.wait_text("Enter 打开所选")
            b.keys("5", "2")
            b.keys("-l", words)
            b.keys("Enter")
            b.wait_text("请输入创建方设备上显示的四位核验数字。")
            code = re.search(r"请对照双方设备上的四位核验数字：(\d{4})", "\n".join(
                a.wait_for(lambda s: re.search(r"核验数字：\d{4}", "\n".join(s)), "the code")))
            b.keys("-l", code.group(1))
            b.keys("Enter")
            for side in (a, b):
                side.wait_text("邀请核验已完成", timeout=TIMEOUT)
                side.wait_text("消息：_")

            # 4001 bytes are refused and stay typed; one less is sent.
            b.keys("-l", "y" * 4001)
            b.wait_text("• (4001 bytes)")
            b.keys("Enter")
            b.wait_text("单条消息最多 4000 字节，请删减后发送。")
            b.keys("BSpace", "Enter")
            b.wait_text("消息已保存到本机；尚未收到对方送达确认。")
            # The view keeps its newest rows in sight: the message's last row.
            a.wait_for(lambda s: any(line.rstrip() == "  " + "y" * 62 for line in s),
                       "the long message", timeout=TIMEOUT)

            # A peer's C1 and bidi controls are dropped on display.
            a.keys("-l", "hi\u009b31m\u202eend")
            a.keys("Enter")
            screen = b.wait_text("对方：hi31mend", timeout=TIMEOUT, escapes=True)
            assert not any("\u202e" in line or "\u009b" in line for line in screen), screen
            b.keys("-l", "reply from B")
            b.keys("Enter")
            a.wait_text("对方：reply from B", timeout=TIMEOUT)
            a.wait_text("我：hi31mend（对方已确认收到）", timeout=TIMEOUT)

            for side in (a, b):
                side.keys("Escape")
                side.wait_text("Enter 打开所选")
                side.keys("q")
                assert side.wait_exit() == 0
        finally:
            a.close()
            b.close()


def echo_through(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        c.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


class LineDialog:
    """One `kestry tui` in line mode, read as it writes."""

    def __init__(self, env):
        self.p = kestry_e2e.Process(["tui"], env=env)

    def wait(self, pattern):
        def check():
            # Only what has arrived; the dialog writes as its state changes.
            ready, _, _ = select.select([self.p.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.p.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("output ended; got %r" % self.p.out.decode())
                self.p.out += chunk
            return re.search(pattern, self.p.out.decode("utf-8", "replace"))
        try:
            return until(pattern, check)
        except AssertionError as e:
            raise AssertionError("%s\noutput: %s" % (e, self.p.out.decode("utf-8", "replace")))

    def line(self, text):
        self.p.send(text.encode() + b"\n")

    def errors(self):
        """The exit status (None while it runs) and what the dialog has
        written to its error stream so far, without waiting for more."""
        err = self.p.proc.stderr
        while not err.closed and select.select([err], [], [], 0)[0]:
            chunk = os.read(err.fileno(), 65536)
            if not chunk:
                break
            self.p.err += chunk
        return "exit status %r, errors: %r" % (self.p.proc.poll(),
                                               self.p.err.decode("utf-8", "replace"))


def test_ssh_line():
    env = kestry_e2e.peer_env()
    rows = [
        (b"7\n", 4, b""),
        (b"7\n3\n", 2, "请选择 1 或 2。\n".encode()),
        (b"7\n1\n8.8.8.8:22\n", 2, "只可共享本机或私网中不重复的服务地址\n".encode()),
        ("7\n2\nhttps：//x\n".encode(), 2, "邀请链接中的冒号应为英文 :；请重新复制完整链接\n".encode()),
    ]
    for stdin, code, err in rows:
        got = kestry_e2e.run(["tui"], stdin=stdin, env=env)
        assert (got[0], got[2]) == (code, err), (stdin, got)

    echo = kestry_e2e.Echo()
    try:
        with Service() as service:
            for first in ("provider", "joiner"):
                ssh_line_pair(service, echo, first)
    finally:
        echo.close()


def ssh_line_pair(service, echo, first):
    """A provider and a joiner dialog over the echo service; `first` leaves
    first with q, which ends the other's dialog as an end, not a failure."""
    provider = LineDialog(service.env())
    provider.line("7")
    provider.line("1")
    provider.line("127.0.0.1:%d" % echo.port)
    words = provider.wait(r"三词短码：([a-z]+ [a-z]+ [a-z]+)\n邀请链接：https://").group(1)
    joiner = LineDialog(service.env())
    joiner.line("7")
    joiner.line("2")
    joiner.line(words)
    try:
        provider.wait(r"对方请求三词配对。确认后输入 A")
        provider.line("a")
        code = provider.wait(r"将核对数字 (\d{4}) 告诉对方").group(1)
        joiner.wait(r"输入创建方显示的 4 位核对数字")
    except AssertionError as e:
        # Either side may be the one that gave up: say what both reported.
        raise AssertionError("%s\nprovider: %s\njoiner: %s" %
                             (e, provider.errors(), joiner.errors()))
    joiner.line(code)
    # Both sides authorise the forwarding.
    for side in (provider, joiner):
        side.wait(r"配对完成。输入 A 授权本次 SSH 转发；输入 q 结束：\n")
        side.line("A")
    port = int(joiner.wait(r"SSH 转发就绪。在本机另开终端：ssh -p (\d+) 用户名@127.0.0.1\n")
               .group(1))
    provider.wait(r"SSH 转发已连接。\n输入 q 结束连接。")
    assert echo_through(port, b"ping through the dialog\n") == b"ping through the dialog\n"
    leaving, other = (provider, joiner) if first == "provider" else (joiner, provider)
    leaving.line("q")
    got = leaving.p.finish()
    assert (got[0], got[2]) == (0, b""), got
    got = other.p.finish()
    assert (got[0], got[2]) == (0, b""), (first, got)
    assert got[1].endswith("\nSSH 连接已结束。\n".encode()), got


def pair_panes(provider, joiner, feature, targets):
    """Provides `targets` on one pane and joins them by words on the other,
    the code read off the provider's pane; returns at the joiner's port
    table once the provider has authorised."""
    provider.wait_text("Enter 打开所选")
    provider.keys(feature, "1")
    provider.keys("-l", targets)
    provider.keys("Enter")
    shown = provider.wait_for(
        lambda s: re.search(r"\b[a-z]+ [a-z]+ [a-z]+\b", "\n".join(s[5:])), "the words",
        timeout=TIMEOUT)
    words = re.search(r"([a-z]+ [a-z]+ [a-z]+)", "\n".join(shown[5:])).group(1)
    joiner.wait_text("Enter 打开所选")
    joiner.keys(feature, "2")
    joiner.keys("-l", words)
    joiner.keys("Enter")
    provider.wait_text("按 A 同意并生成核对数字；Esc 拒绝。", timeout=TIMEOUT)
    provider.keys("a")
    pattern = r"本次核对数字\n\s*(\d{4})\n"
    code = re.search(pattern, "\n".join(provider.wait_for(
        lambda s: re.search(pattern, "\n".join(s)), "the code", timeout=TIMEOUT))).group(1)
    joiner.wait_text("输入创建方告知的 4 位核对数字", timeout=TIMEOUT)
    joiner.keys("-l", code)
    joiner.keys("Enter")
    provider.wait_text("按 A 授权本次转发；Esc 拒绝。", timeout=TIMEOUT)
    provider.keys("a")


def test_ssh_tmux():
    import tui_e2e
    tui_e2e.BINARY, tui_e2e.TMUX = BINARY, TMUX
    with kestry_e2e.SSHD("kestry-tui-ssh-") as sshd, Service() as service:
        env = {k: v for k, v in service.env().items() if k.startswith("KESTRY_")}
        provider = tui_e2e.TmuxPane(120, 40, env=env)
        joiner = tui_e2e.TmuxPane(120, 40, env=env)
        try:
            pair_panes(provider, joiner, "3", "127.0.0.1:%d" % sshd.port)
            joiner.wait_text("127.0.0.1:%d" % sshd.port, timeout=TIMEOUT)
            joiner.keys("a")
            screen = joiner.wait_text("SSH 转发已就绪 · 1 项", timeout=TIMEOUT)
            port = int(re.search(r"ssh -p (\d+)", "\n".join(screen)).group(1))
            got = sshd.run(port, "echo kestry-ssh-ok")
            assert (got.returncode, got.stdout) == (0, "kestry-ssh-ok\n"), got
            for side in (joiner, provider):
                side.keys("Escape")
                side.wait_text("Enter 打开所选", timeout=TIMEOUT)
                side.keys("q")
                assert side.wait_exit() == 0
        finally:
            provider.close()
            joiner.close()


def test_tcp_tmux():
    import tui_e2e
    tui_e2e.BINARY, tui_e2e.TMUX = BINARY, TMUX
    first, second = kestry_e2e.Echo(), kestry_e2e.Echo()
    with Service() as service:
        env = {k: v for k, v in service.env().items() if k.startswith("KESTRY_")}
        provider = tui_e2e.TmuxPane(120, 40, env=env)
        joiner = tui_e2e.TmuxPane(120, 40, env=env)
        try:
            pair_panes(provider, joiner, "4",
                       "127.0.0.1:%d, 127.0.0.1:%d" % (first.port, second.port))
            # The joiner's port table: the second service fixed at 2222; the
            # same port for the first is refused.
            joiner.wait_text("127.0.0.1:%d" % second.port, timeout=TIMEOUT)
            joiner.keys("Down", "Enter")
            joiner.keys("-l", "2222")
            joiner.keys("Enter")
            joiner.wait_text("所选服务已固定本机端口 2222")
            joiner.keys("Up", "Enter")
            joiner.keys("-l", "2222")
            joiner.keys("Enter")
            joiner.wait_text("本机端口 2222 已分配给 127.0.0.1:%d；请选择其他端口" % second.port)
            joiner.keys("Escape")  # the first keeps its automatic port
            joiner.wait_text("已取消端口编辑；连接仍在等待授权。")
            joiner.keys("a")
            joiner.wait_text("TCP 转发已就绪 · 2 项", timeout=TIMEOUT)
            # A left click (SGR report, press and release) on the second
            # service's row opens its detail.
            joiner.hex(b"\x1b[<0;5;11M\x1b[<0;5;11m")
            joiner.wait_text("本机入口   127.0.0.1:2222")
            # Traffic shows as bytes, and as text while the preview is on.
            assert echo_through(2222, b"through the page\n") == b"through the page\n"
            joiner.wait_for(lambda s: any(re.search(r"已发送 17 B\s+已接收 17 B", line)
                                          for line in s), "the bytes", timeout=TIMEOUT)
            joiner.keys("v")
            joiner.wait_text("TCP 可读文本")
            assert echo_through(2222, b"readable words\n") == b"readable words\n"
            joiner.wait_text("readable words", timeout=TIMEOUT)
            joiner.keys("v")
            joiner.wait_for(lambda s: not any("readable words" in line for line in s),
                            "the preview closed")
            joiner.keys("Escape")
            joiner.wait_text("TCP 转发已就绪 · 2 项")
            for side in (joiner, provider):
                side.keys("Escape")
                side.wait_text("Enter 打开所选", timeout=TIMEOUT)
                side.keys("q")
                assert side.wait_exit() == 0
        finally:
            provider.close()
            joiner.close()
            first.close()
            second.close()


class Driver:
    """One facade_driver process in one of its facade modes, driven one JSON
    command a line."""

    def __init__(self, mode, env):
        self.proc = subprocess.Popen([DRIVER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def ok(self, op, **args):
        self.proc.stdin.write(json.dumps(dict(op=op, **args)) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "no answer to " + op
        out = json.loads(self.proc.stdout.readline())
        assert out.get("ok") is True, (op, out)
        return out

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PANE_FLAGS = "#{scroll_region_upper} #{scroll_region_lower} #{origin_flag} #{wrap_flag} " \
             "#{alternate_on} #{insert_flag} #{keypad_flag} #{cursor_flag}"


def test_terminal_tmux():
    """The built-in terminal against the driver's test shell: keys reach the
    shell, Ctrl+] leaves, and whatever modes the shell left are undone; the
    shell's exit status decides whether the session ends as a failure."""
    import tui_e2e
    tui_e2e.BINARY, tui_e2e.TMUX = BINARY, TMUX
    with Service() as service:
        env = {k: v for k, v in service.env().items() if k.startswith("KESTRY_")}
        provider = Driver("provider", service.env())
        pane = tui_e2e.TmuxPane(100, 30, env=env)
        try:
            link = provider.ok("ProvideTerminal")["link"]
            pane.wait_text("Enter 打开所选")
            # The workspace's own modes; the scroll region is the whole pane.
            home_flags = pane.fmt(PANE_FLAGS).split()
            assert home_flags[:2] == ["0", "29"], home_flags
            pane.keys("3", "2")
            pane.keys("-l", link)
            pane.keys("Enter")
            pane.wait_text("A 进入内置 SSH 终端", timeout=TIMEOUT)
            pane.keys("a")
            pane.wait_text("Kestry 内置 SSH 终端 · Ctrl+] 结束连接", timeout=TIMEOUT)

            def typed(command, shown, what):
                # The shell may start after the first keys: type again now and then.
                sent = [0.0]

                def check(screen):
                    if time.monotonic() - sent[0] > 2:
                        pane.keys("-l", command)
                        pane.keys("Enter")
                        sent[0] = time.monotonic()
                    return any(shown in line for line in screen)
                return pane.wait_for(check, what, timeout=TIMEOUT)

            typed("echo kes$((2+3))try", "kes5try", "the remote echo")
            # The remote terminal follows the pane's size.
            pane.tmux("resize-window", "-x", "90", "-y", "28")
            typed("stty size", "28 90", "the new size")
            # Esc and Ctrl+C are the shell's keys, not the workspace's.
            pane.keys("-l", "cat -v")
            pane.keys("Enter")
            time.sleep(0.5)  # cat reads from the terminal once it runs; nothing tells when
            pane.keys("Escape")
            pane.keys("-l", "x")
            pane.keys("Enter")
            pane.wait_text("^[x", timeout=TIMEOUT)
            pane.keys("C-c")
            typed("echo after-$((6*7))", "after-42", "the shell after Ctrl+C")

            # The shell leaves a scroll region, origin mode, autowrap off, the
            # alternate screen and an OSC that never ends.
            pane.keys("-l", r"printf '\033[?1049h\033[3;9r\033[?6h\033[?7l\033=\033]0;open'")
            pane.keys("Enter")
            changed = pane.wait_for(lambda s: pane.fmt("#{origin_flag} #{wrap_flag}") == "1 0",
                                    "the shell's modes", timeout=TIMEOUT)
            assert pane.fmt("#{scroll_region_upper} #{scroll_region_lower}") == "2 8", changed
            pane.keys("C-]")
            pane.wait_text("Enter 打开所选", timeout=TIMEOUT)
            after = pane.fmt(PANE_FLAGS).split()
            assert after == ["0", "27"] + home_flags[2:], (after, home_flags)
            screen = pane.wait_text("功能列表")
            assert "Kestry  /  终端工作台" in screen[0], screen
            until("the provider's session ended",
                  lambda: provider.ok("TerminalState")["ended"])

            # How the remote shell ends is how the session ends: a status
            # other than 0 is a failure, 0 an orderly end.
            for command, summary in (
                    ("exit 3", "连接未完成：TERMINAL_REMOTE_EXIT_3"),
                    ("exit 0", "本次连接已结束；如非主动结束，请检查对方设备和网络。")):
                link = provider.ok("ProvideTerminal")["link"]
                pane.keys("3", "2")
                pane.keys("-l", link)
                pane.keys("Enter")
                pane.wait_text("A 进入内置 SSH 终端", timeout=TIMEOUT)
                pane.keys("a")
                pane.wait_text("Kestry 内置 SSH 终端 · Ctrl+] 结束连接", timeout=TIMEOUT)
                typed("echo ready-$((1+1))", "ready-2", "the shell")
                pane.keys("-l", command)
                pane.keys("Enter")
                pane.wait_text(summary, timeout=TIMEOUT)
                pane.wait_text("按 Enter 返回功能列表。")
                until("the provider's session ended",
                      lambda: provider.ok("TerminalState")["ended"])
                pane.keys("Enter")
                pane.wait_text("Enter 打开所选", timeout=TIMEOUT)
            pane.keys("q")
            assert pane.wait_exit() == 0
        finally:
            pane.close()
            provider.close()


def main():
    global BINARY, DRIVER, TMUX
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--tmux", default="tmux")
    parser.add_argument("suite", choices=["ChatLine", "ChatTmux", "SSHLine", "SSHTmux", "TCPTmux",
                                          "TerminalTmux"])
    args = parser.parse_args()
    BINARY = os.path.abspath(args.binary)
    DRIVER = os.path.abspath(args.driver)
    TMUX = args.tmux
    kestry_e2e.BINARY = BINARY
    if args.suite.startswith("Chat") or args.suite == "TerminalTmux":
        code = kestry_e2e.in_loopback_namespace()
        if code is not None:
            return code
    try:
        {"ChatLine": test_chat_line, "ChatTmux": test_chat_tmux,
         "SSHLine": test_ssh_line, "SSHTmux": test_ssh_tmux,
         "TCPTmux": test_tcp_tmux, "TerminalTmux": test_terminal_tmux}[args.suite]()
    except Exception:
        traceback.print_exc()
        print("tui peers: %s FAILED" % args.suite)
        return 1
    print("tui peers: %s passed" % args.suite)
    return 0


if __name__ == "__main__":
    sys.exit(main())
