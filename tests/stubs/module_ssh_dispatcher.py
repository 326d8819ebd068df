#!/usr/bin/python3
"""Forced command of the test sshd that stands in for a T64 module.

Every session of the test sshd runs this script (ForceCommand, with the
fixture's folder as its one argument). It records
what the tool asked for, byte for byte, and answers from the test's scenario.
It never runs a module command: ufw, reboot, dmesg and the rest are only
recorded and answered (a file move, "mv -f -- A B", is carried out). The SFTP subsystem is handed to OpenSSH's sftp-server,
which writes into the test copies that the fixture mounted over /boot and
/etc/network.

Record file (one line per event, appended under a lock):
    exec <hex of the command bytes>
    shell
    input <hex of the bytes written to the shell channel>
    line <hex of a command line the shell ran, without its line break>
The shell channel is recorded as it arrives and runs its lines one after
another, as a module's shell does: a line that names a scenario command is
answered from the scenario (its sleep holds up the lines after it, never the
tool); other lines are only recorded. A "read" command takes the next line as
its answer.
Scenario file (JSON):
    {"commands": {"<command text>": {"out": "...", "err": "...", "exit": 0,
                                     "sleep": 0.0, "read": false, "drop": false}},
     "default": {"out": "", "exit": 0}}
"read" waits for one line on standard input and records it as input;
"drop" kills the session's sshd process after recording, so the tool sees
the connection break the way a rebooting module breaks it. "sftp_deny": a
list of SFTP requests the server refuses (sftp-server -P). "mv -f -- A B" is
the one command carried out: the file is moved inside the test copies.
"""
import fcntl
import json
import os
import queue
import shlex
import signal
import sys
import threading
import time

HERE = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
RECORD = os.path.join(HERE, "record.txt")
SCENARIO = os.path.join(HERE, "scenario.json")


def record(line):
    with open(RECORD, "ab") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line + b"\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)


def scenario():
    try:
        with open(SCENARIO, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return {}


def main():
    cmd = os.environb.get(b"SSH_ORIGINAL_COMMAND")
    if cmd is None:
        # Interactive shell channel: keep it open, record what the tool
        # writes at once, run the lines in order.
        record(b"shell")
        lines = queue.Queue()

        def reader():
            pending = b""
            while True:
                data = os.read(0, 4096)
                if not data:
                    lines.put(None)
                    return
                record(b"input " + data.hex().encode())
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    lines.put(line)

        threading.Thread(target=reader, daemon=True).start()
        while True:
            line = lines.get()
            if line is None:
                return 0
            line = line.rstrip(b"\r")
            record(b"line " + line.hex().encode())
            answer = scenario().get("commands", {}).get(line.decode("utf-8", "replace"))
            if answer is None:
                continue
            if answer.get("sleep"):
                time.sleep(float(answer["sleep"]))
            try:
                if answer.get("out"):
                    os.write(1, answer["out"].encode("utf-8"))
                if answer.get("err"):
                    os.write(2, answer["err"].encode("utf-8"))
            except OSError:
                return 0
            if answer.get("read") and lines.get() is None:
                return 0
    if cmd == b"internal-sftp":
        deny = scenario().get("sftp_deny", [])
        os.execv("/usr/lib/openssh/sftp-server", ["sftp-server"] + (["-P", ",".join(deny)] if deny else []))
    record(b"exec " + cmd.hex().encode())
    sc = scenario()
    text = cmd.decode("utf-8", "replace")
    answer = sc.get("commands", {}).get(text, sc.get("default", {"out": "", "exit": 0}))
    if answer.get("sleep"):
        time.sleep(float(answer["sleep"]))
    if text.startswith("mv -f -- "):
        # The one module command carried out here: a file moved inside the
        # test copies, as the module's mv would.
        args = shlex.split(text)
        try:
            os.replace(args[3], args[4])
        except (OSError, IndexError) as e:
            os.write(2, str(e).encode("utf-8"))
            return 1
        return 0
    out = answer.get("out", "")
    if out:
        os.write(1, out.encode("utf-8"))
    err = answer.get("err", "")
    if err:
        os.write(2, err.encode("utf-8"))
    if answer.get("read"):
        # A prompt that waits for one answer line (as sudo asks for a password).
        data = b""
        while not data.endswith(b"\n"):
            chunk = os.read(0, 1)
            if not chunk:
                break
            data += chunk
        record(b"input " + data.hex().encode())
    if answer.get("drop"):
        os.kill(os.getppid(), signal.SIGKILL)
        time.sleep(1)
    return int(answer.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
