#!/usr/bin/env python3
"""Runs the walk that scripts/run prints (scripts/run-walk.txt) against scripts/run and checks every
line it promises: each command's output, and the daemon's console lines that follow it. A second
start meanwhile refuses and leaves the run alone. Then the run is killed outright; the next start
clears what it left, and runs stopped by kill (with the tunnel up) and by Ctrl-C leave no namespace,
no process and no tunnel DNS behind. No console has an ERROR line.

The test makes a mount and a network namespace of its own first, with a fresh /run (where the run's
named network namespaces live): a scripts/run of the machine's is never touched.

Walk file: lines starting with "$ " are commands, run on the daemon's side (scripts/run-shell). The
indented lines under a command are its whole output; "..." stands for text that varies, and a line
"..." alone for any number of lines. Indented lines starting with "console: " appear in the daemon's
console after the command started, in this order, among others. Other lines are the walk's prose.

    DRAVIK_SOURCE_DIR, DRAVIK_BUILD_DIR  the sources and a build with DvDaemon, dvctl and dv-devbackend
"""
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("DRAVIK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
WALK = os.path.join(SOURCE, "scripts", "run-walk.txt")
NAMESPACES = ("dravik-daemon", "dravik-server")
# How long a console line may take after its command (openvpn's start, a network change).
CONSOLE_WAIT_S = int(os.environ.get("DRAVIK_RUN_WALK_CONSOLE_WAIT_S", "90"))
START_WAIT_S = 120
PR_SET_CHILD_SUBREAPER = 36

failures = []
# Goes on after a step failed (to see every difference at once while writing the walk).
KEEP_GOING = os.environ.get("DRAVIK_RUN_WALK_KEEP_GOING") == "1"


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def line_pattern(expected):
    return "".join(".*" if part == "..." else re.escape(part) for part in re.split(r"(\.\.\.)", expected))


def output_regex(lines):
    """The whole output; "..." alone stands for any lines."""
    parts = []
    for line in lines:
        parts.append(r"(?:[^\n]*\n)*?" if line == "..." else line_pattern(line).replace(".*", "[^\n]*") + r"\n")
    return re.compile("".join(parts))


def parse_walk(text):
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append({"command": line[2:], "output": [], "console": []})
        elif line.startswith("  ") and steps:
            body = line[2:]
            if body.startswith("console: "):
                steps[-1]["console"].append(body[len("console: "):])
            else:
                steps[-1]["output"].append(body)
    return steps


class Run:
    """One scripts/run in a session of its own, its stdout (the printed text and the console) in a file."""

    def __init__(self, folder, name):
        self.folder = folder
        self.out_path = os.path.join(folder, name + ".out")
        self.out = open(self.out_path, "w")
        env = dict(os.environ, DRAVIK_RUN_NO_BUILD="1", DRAVIK_RUN_DIR=os.path.join(folder, "run"))
        self.process = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], stdout=self.out,
                                        stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def text(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def console(self):
        with open(os.path.join(self.folder, "run", "console.log"), errors="replace") as f:
            return f.read()

    def wait_for_start(self):
        """Until the daemon listens for clients."""
        deadline = time.time() + START_WAIT_S
        while time.time() < deadline:
            if self.process.poll() is not None:
                return False
            if "127.0.0.1:8712" in self.shell("ss -Hltn 'sport = :8712'")[1]:
                return True
            time.sleep(0.2)
        return False

    def shell(self, command, timeout=60):
        """Runs a command on the daemon's side; its exit status and output (with errors)."""
        env = dict(os.environ, DRAVIK_RUN_DIR=os.path.join(self.folder, "run"))
        done = subprocess.run([os.path.join(SOURCE, "scripts", "run-shell"), "bash", "-c", command],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                              timeout=timeout)
        return done.returncode, done.stdout

    def side_pids(self):
        pids = set()
        for ns in NAMESPACES:
            listed = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
            pids.update(int(p) for p in listed.split())
        return pids


def console_lines_after(run, offset, patterns):
    """Whether the patterns appear in order in the console after `offset`; waits for them."""
    regexes = [re.compile(line_pattern(p)) for p in patterns]
    deadline = time.time() + CONSOLE_WAIT_S
    while True:
        lines = run.console()[offset:].splitlines()
        index = 0
        for line in lines:
            if index < len(regexes) and regexes[index].fullmatch(line):
                index += 1
        if index == len(regexes):
            return True, None
        if time.time() > deadline or run.process.poll() is not None:
            return False, patterns[index]
        time.sleep(0.2)


def alive(pid):
    """A process that ended and was reaped by us, or is a zombie, counts as gone."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def reap():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def check_nothing_left(pids, what):
    deadline = time.time() + 30
    while time.time() < deadline and any(alive(p) for p in pids):
        reap()
        time.sleep(0.2)
    left = [p for p in pids if alive(p)]
    if left:
        fail("%s: processes left behind: %s" % (what, left))
    named = [ns for ns in NAMESPACES if os.path.exists("/run/netns/" + ns)]
    if named:
        fail("%s: namespaces left behind: %s" % (what, named))


def check_no_errors(run, what):
    errors = [line for line in run.console().splitlines() if "] ERROR: " in line]
    if errors:
        fail("%s: ERROR lines in the console:\n  %s" % (what, "\n  ".join(errors)))


def run_walk(run, walk_text):
    if walk_text not in run.text():
        fail("scripts/run does not print the walk of scripts/run-walk.txt")
    for step in parse_walk(walk_text):
        offset = len(run.console())
        status, output = run.shell(step["command"])
        print("$ %s  (exit %d)\n%s" % (step["command"], status, output), flush=True)
        if not output_regex(step["output"]).fullmatch(output):
            fail("%s: the output is not the promised one:\n  %s" % (step["command"], "\n  ".join(step["output"])))
            if not KEEP_GOING:
                return
        found, missing = console_lines_after(run, offset, step["console"])
        if not found:
            fail("%s: the console did not show: %s" % (step["command"], missing))
            if not KEEP_GOING:
                return


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 77
    if os.environ.get("DRAVIK_RUN_WALK_INSIDE") != "1":
        # A mount and a network namespace of the test's own, with a fresh /run.
        os.environ["DRAVIK_RUN_WALK_INSIDE"] = "1"
        return subprocess.call(["unshare", "--mount", "--net", "--propagation", "private", "--",
                                "sh", "-c", 'mount -t tmpfs dravik-run /run && exec "$@"', "sh",
                                sys.executable] + sys.argv)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(WALK) as f:
        walk_text = f.read()
    with open(os.path.join(SOURCE, "README.md")) as f:
        if walk_text not in f.read():
            fail("README.md does not hold the walk of scripts/run-walk.txt verbatim")

    with tempfile.TemporaryDirectory(prefix="dravik-runwalk-") as folder:
        first = Run(folder, "first")
        pids = set()
        try:
            if not first.wait_for_start():
                fail("the first run did not start:\n" + first.text()[-3000:])
                return 1
            pids |= first.side_pids()
            # A second start meanwhile leaves the run alone.
            concurrent = Run(folder, "concurrent")
            if concurrent.process.wait(60) == 0 or "another run is going on" not in concurrent.text():
                fail("a second scripts/run did not refuse to start:\n" + concurrent.text()[-3000:])
            run_walk(first, walk_text)
            pids |= first.side_pids()
            check_no_errors(first, "the walk")
        finally:
            # Killed outright: only the next start can clear up the namespaces.
            first.process.kill()
            first.process.wait()
            if failures:
                print("---- what the first run printed\n" + first.text(), flush=True)

        # Stopped by kill (the script alone) with the tunnel up, and by Ctrl-C (the terminal signals the
        # whole process group). The first start after the killed run clears what that left.
        stops = [("kill", lambda p: os.kill(p.pid, signal.SIGTERM), True),
                 ("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT), False)]
        for index, (how, stop, tunnel) in enumerate(stops):
            run = Run(folder, how)
            try:
                if not run.wait_for_start():
                    fail("a run to stop by %s did not start:\n%s" % (how, run.text()[-3000:]))
                    continue
                if index == 0 and "Removing what an earlier run left" not in run.text():
                    fail("the run after a killed one did not say it cleared what that left")
                if tunnel:
                    offset = len(run.console())
                    # The session's first state comes before the connect, as in the walk: the
                    # backend says "off", and a state that said so after the connect would end it.
                    run.shell("dvctl init 1 1 dev-password")
                    if not console_lines_after(run, offset, ["[...] DEBUG: Received a newer DV state: ..."])[0]:
                        fail("the session's state did not come before the stop by " + how)
                    run.shell("dvctl connect 10.99.0.1")
                    if not console_lines_after(run, offset, ["[...] INFO: VpnConnector: tunnel CONNECTED..."])[0]:
                        fail("the tunnel did not come up before the stop by " + how)
                pids |= run.side_pids()
            finally:
                stop(run.process)
                try:
                    run.process.wait(60)
                except subprocess.TimeoutExpired:
                    fail("scripts/run did not end on " + how)
                    os.killpg(run.process.pid, signal.SIGKILL)
                    run.process.wait()
            check_nothing_left(pids, "after " + how)
            check_no_errors(run, "the run stopped by " + how)
            if tunnel:
                with open(os.path.join(folder, "run", "resolv.conf")) as f:
                    if "10.208.0.1" in f.read():
                        fail("the tunnel's DNS stayed after the stop by " + how)
            if failures:
                print("---- what the run stopped by %s printed\n%s" % (how, run.text()), flush=True)
                break

    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
