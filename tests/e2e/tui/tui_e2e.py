#!/usr/bin/env python3
"""End-to-end tests of `kestry tui`.

LineMode runs the English menu over pipes (the harness of kestry_e2e.py).
Pty runs the full-screen workspace under a pseudo-terminal that answers the
device-attributes and cell-size queries, and checks the bytes it writes.
Tmux runs it in a private tmux server and reads the screen with capture-pane.

    tui_e2e.py --binary PATH --openssl PATH --tmux PATH [unittest arguments...]
"""

import argparse
import hashlib
import itertools
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kestry_e2e  # noqa: E402

BINARY = None
TMUX = None
GUARD_SECONDS = 30

MENU = ("\n"
        "+----------------------------------+\n"
        "|              Kestry              |\n"
        "|       Terminal workspace         |\n"
        "+----------------------------------+\n"
        "  1  Help             2  Version\n"
        "  3  Diagnostics      4  Signed task\n"
        "  5  Collaboration chat  6  TCP tunnel\n"
        "  7  SSH 连接         0  Exit\n"
        "\n"
        "Select: ").encode()
ARGS = b"Arguments (for example: provide --target 192.0.2.10:22): "
VERSION = b"kestry 0.1.2\n"
SSH_DIALOG = "\nSSH 连接\n  1 创建邀请   2 加入邀请\n选择：".encode()
CHAT_DIALOG = ("协作聊天 · 与 Windows 桌面版使用同一聊天协议\n"
               "1 创建聊天邀请  2 加入已有聊天  0 返回\n选择：").encode()

ENTER = (b"\x1b[?1049h\x1b[?25l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004h"
         b"\x1b[H\x1b[2J\x1b[c\x1b[16t")
LEAVE = (b"\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[0 q\x1b[?25h"
         b"\x1b[?1049l")
CANCEL = b"\x18\x1b\\"
PASTE_REFUSED = "粘贴内容过长，未输入；请复制完整且较短的邀请。"


def run_menu(stdin, env=None):
    return kestry_e2e.run(["tui"], stdin=stdin, env=env)


class LineMode(unittest.TestCase):
    def test_menu_byte_for_byte(self):
        self.assertEqual(run_menu(b"0\n"), (0, MENU, b""))

    def test_choices(self):
        rows = [
            (b" 2 \n0\n", 0, MENU + VERSION + MENU, b""),
            (b"Q\n", 0, MENU, b""),
            (b"QUIT\n", 0, MENU, b""),
            (b"12\n8\na\n0\n", 0, MENU * 4, b"Invalid selection.\n" * 3),
            (b"", 4, MENU + b"Cancelled.\n", b""),
            (b"2", 4, MENU + VERSION + MENU + b"Cancelled.\n", b""),
            (b"6\n", 4, MENU + ARGS + b"Cancelled.\n", b""),
            (b"6\nprovide \"x\n0\n", 0, MENU + ARGS + MENU,
             b"Arguments must not contain unmatched quotes.\n"),
            (b"5\n", 4, MENU + CHAT_DIALOG, b""),
            (b"5\n3\n", 2, MENU + CHAT_DIALOG, "请选择 1、2 或 0。\n".encode()),
            (b"5\n0\n", 0, MENU + CHAT_DIALOG, b""),
            (b"7\n", 4, MENU + SSH_DIALOG, b""),
            (b"7\n3\n", 2, MENU + SSH_DIALOG, "请选择 1 或 2。\n".encode()),
            (b"7\n1\n8.8.8.8:22\n", 2, MENU + SSH_DIALOG + "要共享的 SSH 服务端口或 IP:端口：".encode(),
             "只可共享本机或私网中不重复的服务地址\n".encode()),
        ]
        for stdin, code, out, err in rows:
            with self.subTest(stdin=stdin):
                self.assertEqual(run_menu(stdin), (code, out, err))

    def test_help_and_tunnel_codes(self):
        code, out, err = run_menu(b"1\n0\n")
        self.assertEqual((code, out, err), (0, MENU + kestry_e2e.USAGE + MENU, b""))
        code, out, err = run_menu(b"6\nbogus\n")
        self.assertEqual(code, 2)
        self.assertEqual(out, MENU + ARGS + b"Command exited with code 2.\n")
        self.assertTrue(err.startswith(b"KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID\n"), err)

    def test_long_lines(self):
        stdin = b"2" * 4096 + b"\n" + b"2" * 4097 + b"\n2\n0\n"
        self.assertEqual(run_menu(stdin), (0, MENU * 3 + VERSION + MENU,
                                           b"Invalid selection.\nInput too long; try again.\n"))

    def test_typed_ahead_lines_are_kept(self):
        # Every line arrives in one write; each choice still gets its own line.
        self.assertEqual(run_menu(b"2\n2\n0\n"), (0, MENU + VERSION + MENU + VERSION + MENU, b""))

    def test_output_to_a_file_has_no_escape_byte(self):
        # Standard input is a terminal, standard output a file: the menu, and
        # nothing before it.
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        try:
            with tempfile.TemporaryFile() as f:
                os.write(master, b"0\n")
                p = subprocess.run([BINARY, "tui"], stdin=slave, stdout=f,
                                   stderr=subprocess.PIPE, timeout=GUARD_SECONDS,
                                   env=dict(os.environ, TERM="xterm"))
                f.seek(0)
                out = f.read()
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual((p.returncode, out, p.stderr), (0, MENU, b""))
        self.assertNotIn(b"\x1b", out)

    def test_interrupt_at_a_task_prompt(self):
        task = kestry_e2e.Task("test_preview")
        task.setUp()
        try:
            words = task.words("run")[1:]
            line = " ".join("'%s'" % w for w in words).encode() + b"\n"
            p = kestry_e2e.Process(["tui"])
            p.send(b"4\n" + line)
            shown = p.read_until(b"Ctrl+C cancels.\n")
            self.assertTrue(shown.startswith(MENU + ARGS + task.resolved_action()), shown)
            p.interrupt()
            code, out, err = p.finish()
            self.assertEqual((code, err), (4, b"NAMED_TASK_CANCELED\n"))
            self.assertEqual(out, shown + b"Command exited with code 4.\n")
        finally:
            task.tearDown()


class PtyHarness:
    """The real binary on a pseudo-terminal (forkpty) of a given size, which
    answers the terminal queries as a Sixel-capable terminal would."""

    def __init__(self, cols=80, rows=24, env=None, answer=True):
        self.answer = answer
        environment = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")
        environment.update(env or {})
        pid, fd = os.forkpty()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                os.execve(BINARY, [BINARY, "tui"], environment)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.out = b""
        self.answered = set()
        self.code = None

    def _answer(self):
        if not self.answer:
            return
        for query, reply in ((b"\x1b[c", b"\x1b[?62;4;22c"), (b"\x1b[16t", b"\x1b[6;16;8t")):
            if query in self.out and query not in self.answered:
                self.answered.add(query)
                self.send(reply)

    def read_some(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        self.out += chunk
        self._answer()
        return chunk

    def read_until(self, needle, start=0):
        deadline = time.monotonic() + GUARD_SECONDS
        while needle not in self.out[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or self.read_some(left) in (None, b""):
                raise AssertionError("no %r in %r" % (needle, self.out[-400:]))
        return self.out

    def quiet_for(self, seconds):
        """The bytes written within `seconds` (none is what the caller wants)."""
        before = len(self.out)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.read_some(deadline - time.monotonic())
        return self.out[before:]

    def send(self, data):
        os.write(self.fd, data)

    def finish(self):
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("kestry did not end")
            chunk = self.read_some(left)
            if chunk == b"":
                break
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.code = os.waitstatus_to_exitcode(status)
        return self.code


class Pty(unittest.TestCase):
    def test_enter_home_and_leave(self):
        h = PtyHarness()
        h.read_until("Enter 打开所选".encode())
        self.assertTrue(h.out.startswith(ENTER), h.out[:80])
        h.send(b"q")
        self.assertEqual(h.finish(), 0)
        self.assertTrue(h.out.endswith(LEAVE), h.out[-80:])
        self.assertNotIn(CANCEL, h.out)
        # The home page asks for no mouse reports.
        for mode in (b"\x1b[?1000h", b"\x1b[?1002h", b"\x1b[?1003h", b"\x1b[?1006h"):
            self.assertNotIn(mode, h.out)

    def test_unchanged_page_writes_nothing(self):
        h = PtyHarness()
        h.read_until("Enter 打开所选".encode())
        self.assertEqual(h.quiet_for(0.5), b"")
        mark = len(h.out)
        h.send(b"\x1b[B")
        h.read_until("> 2  远程控制".encode(), mark)
        self.assertNotIn(b"Kestry", h.out[mark:])  # only the rows that changed
        self.assertEqual(h.quiet_for(0.5), b"")
        h.send(b"\x03")
        self.assertEqual(h.finish(), 0)
        self.assertTrue(h.out.endswith(LEAVE))

    def test_interrupt_and_terminate_restore(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                h = PtyHarness()
                h.read_until("Enter 打开所选".encode())
                os.kill(h.pid, sig)
                self.assertEqual(h.finish(), 4)
                self.assertTrue(h.out.endswith(LEAVE), h.out[-80:])

    def test_cut_frame_is_closed_before_the_leave_sequence(self):
        # A frame far larger than the pty's buffer, not read for longer than
        # the writer's 5 s deadline, is cut; the leave sequence then follows
        # CAN and ST.
        h = PtyHarness(cols=200, rows=6000)
        h.read_until(b"\x1b[1;1H")  # the first frame is on its way
        os.kill(h.pid, signal.SIGTERM)
        time.sleep(6)  # the deadline itself is what is under test
        self.assertEqual(h.finish(), 4)
        self.assertTrue(h.out.endswith(CANCEL + LEAVE), h.out[-80:])

    def test_too_small_or_dumb_terminals_get_the_menu(self):
        for cols, rows, term in ((63, 18, "xterm"), (64, 17, "xterm"), (80, 24, "dumb"),
                                 (80, 24, "DUMB")):
            with self.subTest(size=(cols, rows), term=term):
                h = PtyHarness(cols, rows, env={"TERM": term}, answer=False)
                h.read_until(b"Select: ")
                self.assertNotIn(b"\x1b", h.out)
                h.send(b"0\r")
                self.assertEqual(h.finish(), 0)
        h = PtyHarness(64, 18, env={"TERM": ""})
        h.read_until(ENTER)
        h.send(b"q")
        self.assertEqual(h.finish(), 0)


PANES = itertools.count()


class TmuxPane:
    """One kestry in a private tmux server, read with capture-pane."""

    def __init__(self, cols=80, rows=24, env=None):
        # A counter, not id(self): a closed pane's server may still be going
        # away under a reused name.
        self.socket = "kestry-tui-%d-%d" % (os.getpid(), next(PANES))
        environment = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        environment.update(env or {})
        exports = " ".join("%s='%s'" % kv for kv in environment.items())
        # The shell stays after kestry, so the terminal state it left can be
        # read from a live pane, and prints the exit code.
        command = "env %s '%s' tui; echo KESTRY_EXIT=$?; exec sleep 600" % (exports, BINARY)
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows),
                  "sh", "-c", command)
        self.tmux("set-option", "-g", "remain-on-exit", "on")

    def kestry_pid(self):
        shell = self.fmt("#{pane_pid}")
        with open("/proc/%s/task/%s/children" % (shell, shell)) as f:
            return int(f.read().split()[0])

    def tmux(self, *args, check=True):
        p = subprocess.run([TMUX, "-u", "-L", self.socket] + list(args), capture_output=True,
                           timeout=GUARD_SECONDS, env=dict(os.environ, LANG="C.UTF-8",
                                                           LC_ALL="C.UTF-8"))
        if check and p.returncode != 0:
            raise AssertionError("tmux %s: %r" % (args, p.stderr))
        return p.stdout.decode("utf-8", "replace")

    def capture(self, escapes=False):
        args = ["capture-pane", "-p"] + (["-e"] if escapes else [])
        return self.tmux(*args).split("\n")

    def wait_for(self, predicate, what, timeout=GUARD_SECONDS, escapes=False):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.capture(escapes)
            if predicate(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError("%s not shown:\n%s" % (what, "\n".join(screen)))
            time.sleep(0.05)  # capture-pane has nothing to wait on

    def wait_text(self, text, row=None, **kw):
        if row is None:
            return self.wait_for(lambda s: any(text in line for line in s), text, **kw)
        return self.wait_for(lambda s: len(s) > row and text in s[row], text, **kw)

    def fmt(self, f):
        return self.tmux("display-message", "-p", f).strip()

    def wait_exit(self):
        found = []

        def ended(screen):
            found.extend(line for line in screen if line.startswith("KESTRY_EXIT="))
            return bool(found)
        self.wait_for(ended, "the exit code")
        return int(found[0][len("KESTRY_EXIT="):])

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def hex(self, data):
        self.tmux("send-keys", "-H", *["%02x" % b for b in data])

    def close(self):
        self.tmux("kill-server", check=False)


class Tmux(unittest.TestCase):
    def pane(self, *args, **kw):
        p = TmuxPane(*args, **kw)
        self.addCleanup(p.close)
        return p

    def test_home_page_wide_and_narrow(self):
        p = self.pane(80, 24)
        s = p.wait_text("Enter 打开所选", row=22)
        self.assertIn("功能列表", s[6])
        self.assertIn("当前功能", s[6])
        self.assertIn("> 1  屏幕共享", s[8])
        self.assertIn("8  帮助", s[15])
        self.assertIn("Kestry  /  终端工作台", s[0])
        self.assertTrue(s[0].rstrip().endswith("待命"), s[0])
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)
        p = self.pane(79, 24)
        s = p.wait_text("按 Enter：输入屏幕邀请", row=18)
        self.assertIn("功能列表", s[4])
        self.assertIn("> 1  屏幕共享", s[5])
        self.assertIn("当前：屏幕共享 · 仅可加入", s[15])
        p.keys("C-c")
        self.assertEqual(p.wait_exit(), 0)

    def test_accent_and_no_color(self):
        p = self.pane(80, 24)
        s = p.wait_text("Enter 打开所选", escapes=True)
        self.assertIn("\x1b[1m", s[0])
        p.keys("q")
        p.wait_exit()
        p = self.pane(80, 24, env={"NO_COLOR": "1"})
        s = p.wait_text("Enter 打开所选", escapes=True)
        self.assertNotIn("\x1b[1m", "\n".join(s))

    def test_arrows_in_both_encodings(self):
        p = self.pane(80, 24)
        p.wait_text("> 1  屏幕共享", row=8)
        p.hex(b"\x1b[B")
        p.wait_text("> 2  远程控制", row=9)
        p.hex(b"\x1bOB")
        p.wait_text("> 3  SSH 连接", row=10)
        p.hex(b"\x1b[A")
        p.wait_text("> 2  远程控制", row=9)
        p.hex(b"\x1bOA")
        p.wait_text("> 1  屏幕共享", row=8)
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)

    def test_signals_restore_the_terminal(self):
        for sig, name in ((signal.SIGINT, "INT"), (signal.SIGTERM, "TERM")):
            with self.subTest(sig=name):
                p = self.pane(80, 24)
                p.wait_text("Enter 打开所选")
                self.assertEqual(p.fmt("#{alternate_on}"), "1")
                os.kill(p.kestry_pid(), sig)
                self.assertEqual(p.wait_exit(), 4)
                self.assertEqual(p.fmt("#{alternate_on}"), "0")
                self.assertEqual(p.fmt("#{mouse_any_flag}#{mouse_button_flag}"
                                       "#{mouse_standard_flag}#{mouse_sgr_flag}"), "0000")
                self.assertEqual(p.fmt("#{cursor_flag}"), "1")

    def test_resize(self):
        p = self.pane(80, 24)
        p.wait_text("Enter 打开所选", row=22)
        p.tmux("resize-window", "-x", "63", "-y", "20")
        p.hex(b"\x1b[B")  # still painted at the old size; nothing breaks
        p.wait_text("> 2  远程控制")
        p.tmux("resize-window", "-x", "100", "-y", "30")
        s = p.wait_text("Enter 打开所选", row=28)
        self.assertIn("> 2  远程控制", s[12])
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)

    def test_long_paste_is_refused_and_a_stray_paste_start_recovers(self):
        p = self.pane(80, 24)
        p.wait_text("Enter 打开所选")
        p.tmux("set-buffer", "-b", "long", "x" * 5000)
        p.tmux("paste-buffer", "-p", "-b", "long")
        p.wait_text(PASTE_REFUSED, row=20)
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)
        p = self.pane(80, 24)
        p.wait_text("Enter 打开所选")
        p.hex(b"\x1b[200~abc")
        p.wait_text(PASTE_REFUSED, row=20, timeout=10)
        p.keys("C-c")
        self.assertEqual(p.wait_exit(), 0)

    def test_small_or_dumb_terminals_get_the_menu(self):
        for cols, rows, env in ((63, 18, {}), (64, 17, {}), (80, 24, {"TERM": "dumb"}),
                                (80, 24, {"TERM": "DUMB"})):
            with self.subTest(size=(cols, rows), env=env):
                p = self.pane(cols, rows, env=env)
                s = p.wait_text("Select:", escapes=True)
                self.assertEqual(p.fmt("#{alternate_on}"), "0")
                self.assertNotIn("\x1b[", "\n".join(s).replace("\x1b[39m", ""))
                p.keys("0", "Enter")
                self.assertEqual(p.wait_exit(), 0)
        p = self.pane(64, 18)
        p.wait_text("Kestry")
        self.assertEqual(p.fmt("#{alternate_on}"), "1")
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)


STATUS_ROW = 20  # the status line of a 24-row screen


class TmuxPages(unittest.TestCase):
    """The choice, form, running and result pages, read off the screen."""

    def pane(self, *args, **kw):
        p = TmuxPane(*args, **kw)
        self.addCleanup(p.close)
        p.wait_text("Enter 打开所选")
        return p

    def status_is(self, p, text):
        return p.wait_text(text, row=STATUS_ROW)

    def test_ssh_choice_page_and_lifetimes(self):
        p = self.pane(80, 24)
        p.keys("3")
        s = p.wait_text("这次要做什么？", row=6)
        self.assertIn("SSH 连接", s[3])
        self.assertIn("> 1  创建 SSH 邀请", s[8])
        self.assertIn("  2  加入 SSH 邀请", s[9])
        self.assertIn("可选 1 小时 / 24 小时 / 72 小时 / 永久；邀请本身仍只短时有效。", s[12])
        self.assertIn("启动前还会确认共享范围，之后可随时停止。", s[13])
        self.assertIn("填入一个或多个 SSH 服务地址，创建链接与三词短码。", s[14])
        self.assertIn("Kestry 不读取 SSH 账号或密码；邀请有效 5 分钟。", s[15])
        self.assertIn("←→/↑↓ 选择   Enter 继续   Esc 返回   D 调整有效期", s[22])
        self.assertTrue(s[0].rstrip().endswith("设置中"), s[0])
        for label in ("1 小时", "24 小时", "72 小时", "永久（直到手动结束）", "1 小时"):
            p.wait_text("会话有效期：%s  ·  按 D 调整" % label, row=11)
            p.keys("D")
        p.keys("Down")
        s = p.wait_text("> 2  加入 SSH 邀请", row=9)
        p.wait_text("加入已有连接：有效期由创建方决定。", row=11)
        p.keys("D")
        self.status_is(p, "当前选项没有可调有效期；按 Enter 继续或 Esc 返回。")
        p.keys("Escape")
        p.wait_text("Enter 打开所选")
        p.keys("q")
        self.assertEqual(p.wait_exit(), 0)

    def test_tcp_create_toggles_its_access(self):
        p = self.pane(80, 24)
        p.keys("4")
        p.wait_text("访问范围：仅本机访问  ·  按 R 切换", row=13)
        p.wait_text("D 调整有效期   R 访问范围", row=22)
        p.keys("R")
        p.wait_text("访问范围：允许私网访问本机监听端口  ·  按 R 切换", row=13)
        p.keys("r")
        p.wait_text("访问范围：仅本机访问  ·  按 R 切换", row=13)

    def test_ssh_create_form(self):
        p = self.pane(80, 24)
        p.keys("3", "Enter")
        s = p.wait_text("要共享的 SSH 服务（多个用逗号隔开）", row=6)
        self.assertIn("示例：22, 127.0.0.1:2222", s[10])
        self.assertIn("有效期：1 小时；启动前请核对共享目标。", s[12])
        self.assertIn("Enter 继续   ←→ 移动光标   Backspace 编辑   Esc 返回", s[22])
        rows = [
            ("", "请先填写内容。"),
            ("10.0.0.5:0", "请填写数字 IP 和 1–65535 的端口。"),
            ("8.8.8.8:53", "只可共享本机或私网中不重复的服务地址"),
            ("::1:22", "请输入端口或 IP:端口；IPv6 地址需要方括号。"),
        ]
        for typed, status in rows:
            with self.subTest(typed=typed):
                p.keys("C-u")  # not a key of the form: the field stays
                if typed:
                    p.keys("-l", typed)
                    p.wait_text(typed + "_", row=8)
                p.keys("Enter")
                self.status_is(p, status)
                for _ in typed:
                    p.keys("BSpace")
                p.wait_for(lambda s: s[8].strip() == "_", "an empty field")
        p.keys("-l", "１９２．１６８．１．２：２２")
        p.wait_text("192.168.1.2:22_", row=8)

    def test_join_form_recognition(self):
        env = {"KESTRY_INVITATION_ORIGIN": "https://kestry.test"}
        p = self.pane(80, 24, env=env)
        p.keys("3", "2")
        p.wait_text("邀请链接或三词短码", row=6)
        p.wait_text("已输入 0 字符 · 光标 0", row=8)
        rows = [
            ("https://kestry.test/ssh#k", "已识别邀请链接", None),
            ("abandon ability able", "已识别三词短码", None),
            ("https：//kestry.test/ssh", "已识别邀请链接",
             "邀请链接中的冒号应为英文 :；请重新复制完整链接"),
            ("https://other.test/ssh", "已识别邀请链接",
             "请粘贴完整 Kestry 邀请链接，或输入三个英文单词"),
            ("abandon ability", "正在输入三词短码",
             "请输入三个英文单词（空格分隔），或粘贴完整邀请链接"),
        ]
        for typed, recognised, status in rows:
            with self.subTest(typed=typed):
                p.keys("-l", typed)
                n = len(typed)
                s = p.wait_text("已输入 %d 字符 · 光标 %d" % (n, n), row=8)
                self.assertNotIn(typed, "\n".join(s))  # never echoed
                p.wait_text(recognised, row=11)
                if status:
                    p.keys("Enter")
                    self.status_is(p, status)
                p.keys(*(["BSpace"] * n))
                p.wait_text("已输入 0 字符 · 光标 0", row=8)

    def test_masked_screen_form(self):
        # The join fails offline: the service origins point at a closed
        # loopback port.
        p = self.pane(80, 24, env={"KESTRY_INVITATION_ORIGIN": "https://kestry.test",
                                   "KESTRY_RENDEZVOUS_ORIGIN": "http://127.0.0.1:1",
                                   "KESTRY_ADMISSION_ORIGIN": "http://127.0.0.1:1"})
        p.keys("1")
        s = p.wait_text("对方发来的邀请链接或短语", row=6)
        self.assertIn("已输入 0 字符 · 光标 0", s[8])
        self.assertIn("本机作为加入方；对方同意后才会开始。", s[12])
        link = "https://kestry.test/screen?remember=1#secret"
        p.keys("-l", link)
        s = p.wait_text("保存连接邀请 · 本机仅临时加入，不会保存授权 · 按 Enter 连接", row=11)
        self.assertIn("已输入 %d 字符 · 光标 %d" % (len(link), len(link)), s[8])
        self.assertNotIn("secret", "\n".join(s))
        p.keys("Left", "Left")
        p.wait_text("光标 %d" % (len(link) - 2), row=8)
        p.keys("Enter")
        s = p.wait_text("连接已结束。请查看下方结果。", row=6)
        self.assertIn("Esc/q 返回功能列表", s[22])
        self.assertNotIn("secret", "\n".join(s))
        p.keys("q")
        p.wait_text("Enter 打开所选")

    def test_help_result_page(self):
        p = self.pane(80, 24)
        p.keys("8")
        s = p.wait_text("操作完成", row=21)
        self.assertIn("终端工作台帮助", s[6])
        self.assertIn("1  屏幕共享：创建或加入画面邀请。", s[8])
        self.assertIn("  Enter 返回功能列表   ↑↓ 滚动", s[22])
        self.assertTrue(s[0].rstrip().endswith("已完成"), s[0])
        self.assertNotIn("操作已完成。", "\n".join(s))  # no status line here
        p.keys("Enter")
        p.wait_text("Enter 打开所选")
        p.keys("8")
        p.wait_text("操作完成", row=21)
        p.keys("Escape")
        p.wait_text("Enter 打开所选")
        p.keys("8")
        p.wait_text("操作完成", row=21)
        p.keys("C-c")
        self.assertEqual(p.wait_exit(), 0)

    def test_diagnostics_overview_and_version(self):
        p = self.pane(80, 24)
        p.keys("6")
        s = p.wait_text("> 1  查看本机诊断", row=8)
        self.assertIn("只查看本机信息，不会建立连接。", s[11])
        self.assertIn("可核对版本、已接入命令与网络启动状态。", s[14])
        p.keys("Enter")
        s = p.wait_text("本机运行概况", row=6)
        self.assertIn("系统       linux / ", s[7])
        self.assertIn("版本       0.1.2", s[8])
        self.assertIn("网络       未启动", s[10])
        self.assertIn("后台服务   未安装", s[11])
        p.keys("Enter")
        p.wait_text("Enter 打开所选")
        p.keys("6", "2")
        s = p.wait_text("kestry 0.1.2", row=6)
        self.assertIn("操作完成", s[21])

    def test_pastes_on_home_and_form(self):
        p = self.pane(80, 24)
        p.tmux("set-buffer", "-b", "short", "abc")
        p.tmux("paste-buffer", "-p", "-b", "short")
        self.status_is(p, "当前页面不接受粘贴；请返回输入页面。")
        p.keys("7")
        p.wait_text("任务参数", row=6)
        p.tmux("set-buffer", "-b", "long", "x" * 5000)
        p.tmux("paste-buffer", "-p", "-b", "long")
        s = self.status_is(p, PASTE_REFUSED)
        self.assertEqual(s[8].strip(), "_")
        p.tmux("set-buffer", "-b", "lines", "preview\n  --definition\n")
        p.tmux("paste-buffer", "-p", "-b", "lines")
        p.wait_text("preview --definition_", row=8)


class TmuxTask(unittest.TestCase):
    """Signed tasks in full screen through the real dispatcher."""

    def setUp(self):
        self.task = kestry_e2e.Task("test_preview")
        self.task.setUp()
        self.addCleanup(self.task.tearDown)
        self.p = TmuxPane(120, 50)
        self.addCleanup(self.p.close)
        self.p.wait_text("Enter 打开所选")

    def start(self, words):
        self.p.keys("7")
        self.p.wait_text("任务参数", row=(50 - 14) // 2)
        self.p.keys("-l", " ".join(words))
        self.p.keys("Enter")

    def test_preview_block(self):
        self.start(self.task.words("preview")[1:])
        s = self.p.wait_text("操作完成", row=47)
        text = "\n".join(s)
        for line in ("签名任务 · 执行前核对", "任务编号：logs.rotate", "定义版本：7",
                     "执行文件：/bin/sh", "参数：-c  |  rotate \"$1\" & keep <$2>  |  web  |  -2",
                     "工作目录：/tmp", "环境变量：", "  LANG：C.UTF-8", "  ROTATE_MODE：größe",
                     "权限级别：current-user", "清理方式：None needed", "最大输出字节：1024",
                     "超时：2500 毫秒", "结果编码：base64",
                     "以上内容来自已验签的任务定义；运行仍需你输入一次性确认口令。"):
            self.assertIn(line, text)
        digest = hashlib.sha256(self.task.definition).hexdigest()
        self.assertIn("定义摘要：" + digest, text)
        self.assertNotIn("确认运行请输入以下完整内容：", text)

    def test_run_to_the_platform_refusal(self):
        self.start(self.task.words("run")[1:])
        s = self.p.wait_text("确认运行请输入以下完整内容：")
        self.assertIn("确认口令：_", s[47])
        self.assertIn("核对完整任务后输入上方口令并按 Enter   Esc 取消", s[48])
        self.assertTrue(s[0].rstrip().endswith("运行中"), s[0])
        phrase = None
        for i, line in enumerate(s):
            if "确认运行请输入以下完整内容：" in line:
                phrase = s[i + 1].strip()
        self.assertRegex(phrase, r"^approve [0-9a-f]{16}$")
        self.p.keys("-l", phrase)
        self.p.wait_text("确认口令：" + "•" * 16 + " (24 bytes)_", row=47)
        self.assertNotIn(phrase.split()[1], "\n".join(self.p.capture()[40:]))
        self.p.keys("Enter")
        s = self.p.wait_text("操作结束 · 代码 1", row=47)
        self.assertIn("当前系统不支持此签名任务。", s[6])
        self.assertIn("故障代码：NAMED_TASK_PLATFORM_UNSUPPORTED", s[7])
        self.assertTrue(s[0].rstrip().endswith("已结束"), s[0])

    def test_bad_arguments(self):
        self.start(["run", "--definition"])
        s = self.p.wait_text("操作结束 · 代码 1", row=47)
        self.assertIn("任务参数不完整或格式不正确。", s[6])
        self.assertIn("故障代码：NAMED_TASK_ARGUMENTS_INVALID", s[7])

    def test_escape_cancels(self):
        self.start(self.task.words("run")[1:])
        self.p.wait_text("确认运行请输入以下完整内容：")
        self.p.keys("Escape")
        s = self.p.wait_text("操作结束 · 代码 4", row=47)
        self.assertIn("任务已取消。", s[6])
        self.assertIn("故障代码：NAMED_TASK_CANCELED", s[7])
        self.p.keys("Enter")
        self.p.wait_text("Enter 打开所选")
        self.p.keys("q")
        self.assertEqual(self.p.wait_exit(), 0)

    def test_interrupt_while_a_task_waits(self):
        self.start(self.task.words("run")[1:])
        self.p.wait_text("确认运行请输入以下完整内容：")
        os.kill(self.p.kestry_pid(), signal.SIGINT)
        self.assertEqual(self.p.wait_exit(), 4)


class TmuxMedia(unittest.TestCase):
    """The media page of a screen or remote-control join under tmux, which
    shows no images: joins that fail offline and joins still pairing."""

    def pane(self, origin):
        env = {"KESTRY_INVITATION_ORIGIN": "https://kestry.test",
               "KESTRY_RENDEZVOUS_ORIGIN": origin, "KESTRY_ADMISSION_ORIGIN": origin,
               "KESTRY_ICE_SERVERS": "", "KESTRY_ICE_ADDRESSES": "127.0.0.1"}
        p = TmuxPane(80, 24, env=env)
        self.addCleanup(p.close)
        p.wait_text("Enter 打开所选")
        return p

    def silent_origin(self):
        # Takes connections and never answers: the join stays in pairing.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        self.addCleanup(s.close)
        return "http://127.0.0.1:%d" % s.getsockname()[1]

    def join(self, p, key, value):
        p.keys(key)
        p.wait_text("对方发来的邀请链接或短语", row=6)
        p.keys("-l", value)
        p.keys("Enter")

    def test_offline_join_fails_and_leaves(self):
        rows = [
            ("link, Esc", "https://kestry.test/screen#pair.v1.abcdef", "Escape"),
            ("words, q", "abandon ability able", "q"),
        ]
        for name, value, leave in rows:
            with self.subTest(name):
                p = self.pane("http://127.0.0.1:1")
                self.join(p, "1", value)
                s = p.wait_text("连接已结束。请查看下方结果。", row=6)
                self.assertIn("屏幕共享", s[3])
                self.assertTrue(s[0].rstrip().endswith("已结束"), s[0])
                p.wait_text("创建或连接失败；请检查本机状态", row=STATUS_ROW)
                s = p.wait_text("Esc/q 返回功能列表", row=22)
                self.assertNotIn("abcdef", "\n".join(s))
                p.keys(leave)
                p.wait_text("Enter 打开所选")

    def test_pairing_page_without_images(self):
        p = self.pane(self.silent_origin())
        self.join(p, "1", "https://kestry.test/screen#pair.v1.abcdef")
        s = p.wait_text("正在等待配对和对方授权。无需反复按键。", row=6)
        self.assertTrue(s[0].rstrip().endswith("连接中"), s[0])
        # tmux reports no Sixel support: the page says images are not (yet)
        # available instead of drawing anything.
        p.wait_text("正在配对；终端图像能力仍在检测。", row=STATUS_ROW)
        p.wait_text("Esc/q 结束连接", row=22)
        p.keys("x", "1", "Enter")  # keys do nothing while pairing
        s = p.wait_text("正在等待配对和对方授权。无需反复按键。", row=6)
        self.assertIn("Esc/q 结束连接", s[22])
        self.assertIn("状态： /", s[8])

    def test_screen_link_from_the_remote_form(self):
        p = self.pane(self.silent_origin())
        self.join(p, "2", "https://kestry.test/screen#pair.v1.abcdef")
        s = p.wait_text("已识别为屏幕共享邀请，已切换到仅观看；对方未授权远程控制。",
                        row=STATUS_ROW)
        self.assertIn("屏幕共享", s[3])
        self.assertIn("正在等待配对和对方授权。无需反复按键。", s[6])
        self.assertNotIn("abcdef", "\n".join(s))


def main():
    global BINARY, TMUX
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("--tmux", default="tmux")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    TMUX = args.tmux
    kestry_e2e.BINARY = BINARY
    kestry_e2e.OPENSSL = args.openssl
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
