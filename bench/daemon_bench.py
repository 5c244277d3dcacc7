#!/usr/bin/env python3
"""Start, stop and idle cost of the agent daemon, against a baseline.

Runs the real executable in the foreground on a fresh storage root:
  - start: from exec until the log file holds the line that ends the central
    object's initialisation (median of --runs);
  - exit: from SIGTERM until the process is gone (median of --runs);
  - idle: resident memory and CPU use of one daemon left alone --idle
    seconds.
The baseline is measured in the same run: a shell that writes one log line
and then waits for SIGTERM (the least a daemon can do), so the ratios show
what the agent adds on this machine.

  bench/daemon_bench.py build/run/apps/kestrune-iot-agent/kestrune-iot-agent
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

LOG_NAME = "var/log/kestrune-iot-agent/kestrune-iot-agent_logfile.log"


def wait_for_text(path, text, process, deadline):
    """Polls the file until it holds `text`; False when the process ended
    or the deadline passed."""
    encoded = text.encode()
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as log:
                if encoded in log.read():
                    return True
        except FileNotFoundError:
            pass
        if process.poll() is not None:
            return False
        time.sleep(0.001)
    return False


def wait_for_exit(process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return True
        time.sleep(0.001)
    return False


class Agent:
    def __init__(self, executable, ready_text):
        self.executable = executable
        self.ready_text = ready_text

    def start(self, root):
        # The folders that packaging creates; the agent makes none of their
        # parents.
        for folder in ("var/log/kestrune-iot-agent", "var/lib/kestrune-iot-agent", "var/crash", "run"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        process = subprocess.Popen(
            [self.executable, "--foreground", "--storage-prefix", root],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return process, os.path.join(root, LOG_NAME), self.ready_text


class Baseline:
    def start(self, root):
        log = os.path.join(root, "baseline.log")
        script = 'trap "exit 0" TERM; echo initialised > "$0"; while :; do sleep 1 & wait $!; done'
        process = subprocess.Popen(["/bin/sh", "-c", script, log],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return process, log, "initialised"


def start_stop(subject, runs):
    starts, exits = [], []
    for _ in range(runs):
        root = tempfile.mkdtemp(prefix="ks-bench-")
        try:
            began = time.monotonic()
            process, log, ready = subject.start(root)
            if not wait_for_text(log, ready, process, began + 30):
                process.kill()
                process.wait()
                raise RuntimeError("no '%s' in %s" % (ready, log))
            starts.append(time.monotonic() - began)
            stopped = time.monotonic()
            process.send_signal(signal.SIGTERM)
            if not wait_for_exit(process, stopped + 30):
                process.kill()
                raise RuntimeError("did not exit within 30 s of SIGTERM")
            exits.append(time.monotonic() - stopped)
            if process.returncode != 0:
                raise RuntimeError("exit code %d after SIGTERM" % process.returncode)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return statistics.median(starts), statistics.median(exits)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle(subject, seconds):
    root = tempfile.mkdtemp(prefix="ks-bench-")
    try:
        began = time.monotonic()
        process, log, ready = subject.start(root)
        if not wait_for_text(log, ready, process, began + 30):
            process.kill()
            raise RuntimeError("no '%s' in %s" % (ready, log))
        time.sleep(1)  # let start-up work settle before measuring idleness
        cpu_before, wall_before = cpu_seconds(process.pid), time.monotonic()
        peak = 0
        while time.monotonic() - wall_before < seconds:
            peak = max(peak, rss_kib(process.pid))
            time.sleep(0.5)
        cpu = cpu_seconds(process.pid) - cpu_before
        wall = time.monotonic() - wall_before
        process.send_signal(signal.SIGTERM)
        wait_for_exit(process, time.monotonic() + 30)
        return peak / 1024.0, 100.0 * cpu / wall
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--ready", default="[Vornick] OutOfSessionModuleManager starting modules",
                        help="log text that ends the initialisation")
    args = parser.parse_args()

    agent, baseline = Agent(os.path.abspath(args.executable), args.ready), Baseline()
    agent_start, agent_exit = start_stop(agent, args.runs)
    base_start, base_exit = start_stop(baseline, args.runs)
    agent_rss, agent_cpu = idle(agent, args.idle)
    base_rss, base_cpu = idle(baseline, args.idle)

    print("%-28s %12s %12s %8s" % ("", "agent", "baseline", "ratio"))
    print("%-28s %9.1f ms %9.1f ms %8.1f" % ("start to initialised (median)", agent_start * 1e3,
                                              base_start * 1e3, agent_start / base_start))
    print("%-28s %9.1f ms %9.1f ms %8.1f" % ("SIGTERM to exit (median)", agent_exit * 1e3,
                                              base_exit * 1e3, agent_exit / max(base_exit, 1e-6)))
    print("%-28s %9.1f MB %9.1f MB %8.1f" % ("idle resident memory (peak)", agent_rss, base_rss,
                                              agent_rss / max(base_rss, 1e-6)))
    print("%-28s %10.2f %% %10.2f %%" % ("idle CPU (one core)", agent_cpu, base_cpu))


if __name__ == "__main__":
    main()
