#!/usr/bin/env python3
"""Runs a providing and a joining driver against each other, their signaling
crossed through pipes, with a loopback echo service behind the provider; the
joiner sends 10 MiB through its loopback port and the bytes that come back
must have the same SHA-256."""
import argparse
import hashlib
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import threading


def pump(src, dst):
    try:
        while True:
            data = os.read(src.fileno(), 65536)
            if not data:
                break
            dst.write(data)
            dst.flush()
    except (BrokenPipeError, ValueError, OSError):
        pass
    finally:
        try:
            dst.close()
        except OSError:
            pass


def serve_echo(listener):
    def echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    args = parser.parse_args()
    env = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    threading.Thread(target=serve_echo, args=(listener,), daemon=True).start()
    target = "127.0.0.1:%d" % listener.getsockname()[1]
    secret = secrets.token_hex(32)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.bin")
        dst = os.path.join(tmp, "out.bin")
        data = secrets.token_bytes(10 * 1024 * 1024)
        with open(src, "wb") as f:
            f.write(data)
        provider = subprocess.Popen([args.peer, "provider", secret, target],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env)
        joiner = subprocess.Popen([args.peer, "joiner", secret, src, dst],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)
        pumps = [threading.Thread(target=pump, args=(provider.stdout, joiner.stdin)),
                 threading.Thread(target=pump, args=(joiner.stdout, provider.stdin))]
        for t in pumps:
            t.start()
        try:
            joiner_err = joiner.stderr.read().decode()
            joiner_rc = joiner.wait(timeout=150)
            provider_err = provider.stderr.read().decode()
            provider_rc = provider.wait(timeout=30)
        except subprocess.TimeoutExpired:
            provider.kill()
            joiner.kill()
            print("FAIL: timed out")
            return 1
        for t in pumps:
            t.join(timeout=5)
        listener.close()
        ok = True
        if joiner_rc != 0 or provider_rc != 0:
            print(f"FAIL: exit codes joiner {joiner_rc} provider {provider_rc}")
            ok = False
        want = hashlib.sha256(data).hexdigest()
        got = hashlib.sha256(open(dst, "rb").read()).hexdigest() if os.path.exists(dst) else ""
        if got != want:
            print(f"FAIL: sha256 {got} != {want}")
            ok = False
        if not ok:
            print("joiner:", joiner_err)
            print("provider:", provider_err)
            return 1
        print(f"ok: 10 MiB echoed, sha256 {got}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
