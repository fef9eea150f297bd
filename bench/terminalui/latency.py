#!/usr/bin/env python3
"""Key-to-screen latency of `kestry tui` against `cat`, both under one tmux."""
import os
import statistics
import subprocess
import sys
import time

ROUNDS = 40


def main(binary):
    sock = "kestry-latency-%d" % os.getpid()
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")

    def tmux(*args):
        return subprocess.run(["tmux", "-u", "-L", sock] + list(args), check=True,
                              capture_output=True, env=env).stdout.decode("utf-8", "replace")

    tmux("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", binary, "tui")
    tmux("split-window", "-h", "cat")
    tmux("resize-window", "-x", "170", "-y", "24")
    try:
        def wait_change(pane, before, limit=5.0):
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                now = tmux("capture-pane", "-p", "-t", pane)
                if now != before:
                    return now
            raise SystemExit("pane %s did not change" % pane)

        # The workspace's first paint.
        screen = wait_change("0.0", "")
        time.sleep(0.5)
        screen = tmux("capture-pane", "-p", "-t", "0.0")
        cat_screen = tmux("capture-pane", "-p", "-t", "0.1")
        tui, cat = [], []
        for i in range(ROUNDS):
            t0 = time.monotonic()
            tmux("send-keys", "-t", "0.0", "Down")
            screen = wait_change("0.0", screen)
            tui.append(time.monotonic() - t0)
            t0 = time.monotonic()
            tmux("send-keys", "-t", "0.1", "x")
            cat_screen = wait_change("0.1", cat_screen)
            cat.append(time.monotonic() - t0)
        mt, mc = statistics.median(tui) * 1e3, statistics.median(cat) * 1e3
        print("tui key-to-screen median %.1f ms (p90 %.1f), cat %.1f ms (p90 %.1f); "
              "difference %.1f ms (target: within one 33 ms tick)" %
              (mt, sorted(tui)[int(ROUNDS * 0.9)] * 1e3, mc, sorted(cat)[int(ROUNDS * 0.9)] * 1e3,
               mt - mc))
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)


if __name__ == "__main__":
    main(sys.argv[1])
