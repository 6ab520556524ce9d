#!/usr/bin/env python3
"""Card commands, bytes and wall time of every scenario of calvex and dormund.

Each scenario runs with scripted input through a pipe, on the built-in virtual
card and through PC/SC on the demo card that cardmw-vpcd serves into
"Virtual PCD 00 00". Beside them, the same operations by yubico-piv-tool and
OpenSC's pkcs15-tool against the same bridged card. Commands and bytes come
from the APDU trace: the program's own (CARDMW_TRACE) on the virtual card, the
bridge's for everything through PC/SC, so that our programs and the other
tools are counted by one measure. Wall time is the median of several runs of
the whole process. The output is a Markdown table.

    bench/run.py [--build DIR] [--runs N]

Builds the programs and the bridge in DIR (default build/) first when one is
missing. When pcscd is not running, one is started in the foreground as a job
of this run and stopped by its process id at the end; without pcscd or the
vpcd driver the PC/SC columns say so.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "cardlayer" / "fixtures" / "demo"
SERVED_READER = "Virtual PCD 00 00"
PIN = "123456"

# Menu input of each scenario; "{reader}" is the reader's position in the
# program's reader menu.
PROGRAM_SCENARIOS = [
    ("calvex signature, 9A (PIN once, two signatures)", "calvex",
     "1\n{reader}\n1\n" + PIN + "\nq\n"),
    ("calvex signature, 9C (PIN before each signature)", "calvex",
     "1\n{reader}\n2\n" + PIN + "\n" + PIN + "\nq\n"),
    ("calvex signature, 9E (no PIN)", "calvex", "1\n{reader}\n3\nq\n"),
    ("calvex objects read, CHUID", "calvex", "2\n{reader}\n2\nq\n"),
    ("calvex objects read, PIV Authentication certificate", "calvex", "2\n{reader}\n3\nq\n"),
    ("calvex objects read, Printed Information (PIN)", "calvex",
     "2\n{reader}\n7\n" + PIN + "\nq\n"),
    ("dormund data signature, 0100 (9C)", "dormund",
     "1\n{reader}\nA0000001160100\nA0000000790300\n" + PIN + "\nq\n"),
    ("dormund data items read, 3000 (CHUID)", "dormund", "2\n{reader}\nA0000001163000\nq\n"),
    ("dormund data items read, 0101 (PIV Authentication certificate)", "dormund",
     "2\n{reader}\nA0000001160101\nq\n"),
    ("dormund APDU sending", "dormund", "3\n{reader}\nA0000000790300\nq\n"),
]


def tool_scenarios(scratch):
    """The other tools' commands, each beside the scenario it matches."""
    yubico = shutil.which("yubico-piv-tool")
    pkcs15 = shutil.which("pkcs15-tool")
    certificate = scratch / "cert-9A.der"
    shutil.copy(FIXTURES / "cert-9A.der", certificate)
    tools = []
    if yubico:
        tools += [
            ("calvex signature, 9A (PIN once, two signatures)",
             "yubico-piv-tool verify-pin, test-signature 9a",
             [yubico, "--reader", SERVED_READER, "--action", "verify-pin", "--pin", PIN,
              "--action", "test-signature", "--slot", "9a", "--key-format", "DER",
              "--input", str(certificate)]),
            ("calvex objects read, CHUID", "yubico-piv-tool read-object 5FC102",
             [yubico, "--reader", SERVED_READER, "--action", "read-object", "--id", "0x5FC102"]),
            ("calvex objects read, PIV Authentication certificate",
             "yubico-piv-tool read-certificate 9a",
             [yubico, "--reader", SERVED_READER, "--action", "read-certificate", "--slot", "9a"]),
        ]
    if pkcs15:
        tools.append(("calvex objects read, PIV Authentication certificate",
                      "pkcs15-tool --read-certificate 01",
                      [pkcs15, "--reader", SERVED_READER, "--read-certificate", "01"]))
    return tools


TRACE_LINE = re.compile(r"^([<>]) ((?:[0-9A-F]{2}|\*\*)(?: (?:[0-9A-F]{2}|\*\*))*)")


def count_trace(text):
    """Commands (the "> " lines) and bytes moved both ways in a trace."""
    commands = 0
    moved = 0
    for line in text.splitlines():
        match = TRACE_LINE.match(line)
        if not match:
            continue
        if match.group(1) == ">":
            commands += 1
        moved += len(match.group(2).split(" "))
    return commands, moved


def timed(command, stdin_text=None, env=None):
    start = time.perf_counter()
    result = subprocess.run(command, input=stdin_text, env=env, capture_output=True, text=True,
                            timeout=120)
    return (time.perf_counter() - start) * 1000.0, result


class Measure:
    """Commands and bytes of the first run, the median time of all runs."""

    def __init__(self, commands, moved, times, failed):
        self.commands = commands
        self.moved = moved
        self.ms = statistics.median(times) if times else None
        self.failed = failed

    def cells(self):
        if self.failed:
            return ["failed", "", ""]
        return [str(self.commands), str(self.moved), f"{self.ms:.1f}"]


def measure(runs, trace_file, action):
    """Runs action (which returns whether it succeeded) runs times; counts
    the trace lines each run appended to trace_file."""
    counts = None
    times = []
    failed = False
    for _ in range(runs):
        before = trace_file.stat().st_size if trace_file.exists() else 0
        ms, ok = action()
        with open(trace_file, "rb") as trace:
            trace.seek(before)
            run_counts = count_trace(trace.read().decode("ascii", "replace"))
        failed = failed or not ok
        counts = counts or run_counts
        times.append(ms)
    return Measure(counts[0], counts[1], times, failed)


def program_action(binary, input_text, env, completion):
    def action():
        ms, result = timed([str(binary)], input_text, env)
        return ms, result.returncode == 0 and completion in result.stdout
    return action


COMPLETION = {"calvex": "scenario completed.", "dormund": "Finished"}


def ensure_built(build):
    targets = ("calvex", "dormund", "cardmw-vpcd")
    if all((build / "bin" / name).exists() for name in targets):
        return
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build),
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=sys.stderr)
    # What it measures, not the tests.
    subprocess.run(["cmake", "--build", str(build), "--target", *targets, "-j2"], check=True,
                   stdout=sys.stderr)


class PcscService:
    """pcscd with the vpcd driver and the bridge serving the demo card."""

    def __init__(self, build, scratch):
        self.build = build
        self.trace = scratch / "bridge.trace"
        self.pcscd = None
        self.bridge = None
        self.unavailable = ""

    def __enter__(self):
        pcscd = shutil.which("pcscd") or "/usr/sbin/pcscd"
        running = subprocess.run(["pgrep", "-x", "pcscd"], capture_output=True).returncode == 0
        if not running:
            if not os.path.exists(pcscd):
                self.unavailable = "pcscd is not installed"
                return self
            as_root = [] if os.geteuid() == 0 else ["sudo"]
            self.pcscd = subprocess.Popen(as_root + [pcscd, "-f"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            for _ in range(50):
                if os.path.exists("/run/pcscd/pcscd.comm"):
                    break
                time.sleep(0.1)
        env = dict(os.environ, CARDMW_TRACE=str(self.trace))
        env.pop("CARDMW_PROFILE", None)
        self.bridge = subprocess.Popen([str(self.build / "bin" / "cardmw-vpcd")], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
        if not self.wait_for_card():
            self.unavailable = "the bridged card did not appear in " + SERVED_READER
        return self

    def wait_for_card(self):
        opensc_tool = shutil.which("opensc-tool")
        for _ in range(100):
            if self.bridge.poll() is not None:
                return False
            if opensc_tool:
                listing = subprocess.run([opensc_tool, "--list-readers"], capture_output=True,
                                         text=True).stdout
                if re.search(r"Yes\s+" + re.escape(SERVED_READER), listing):
                    return True
            elif self.trace.exists() and self.trace.stat().st_size > 0:
                return True
            time.sleep(0.1)
        return False

    def __exit__(self, *exc):
        if self.bridge and self.bridge.poll() is None:
            self.bridge.send_signal(signal.SIGTERM)
            self.bridge.wait(timeout=10)
        if self.pcscd:
            self.pcscd.terminate()
            self.pcscd.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="build directory")
    parser.add_argument("--runs", type=int, default=5, help="runs per scenario (median time)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    ensure_built(build)

    rows = {}  # scenario -> list of (who, virtual cells, PC/SC cells)
    with tempfile.TemporaryDirectory(prefix="cardmw-bench-") as scratch_dir:
        scratch = Path(scratch_dir)
        base_env = dict(os.environ)
        for name in ("CARDMW_PROFILE", "CARDMW_TRACE", "CARDMW_READERS"):
            base_env.pop(name, None)

        virtual_trace = scratch / "virtual.trace"
        virtual_trace.touch()
        for scenario, program, script in PROGRAM_SCENARIOS:
            env = dict(base_env, CARDMW_READERS="virtual", CARDMW_TRACE=str(virtual_trace))
            action = program_action(build / "bin" / program, script.format(reader=1), env,
                                    COMPLETION[program])
            rows.setdefault(scenario, []).append([program, measure(args.runs, virtual_trace,
                                                                   action).cells(), None])

        with PcscService(build, scratch) as service:
            for scenario, program, script in PROGRAM_SCENARIOS:
                row = next(r for r in rows[scenario] if r[0] == program)
                if service.unavailable:
                    row[2] = ["n/a", "", ""]
                    continue
                # The served reader is the first PC/SC reader.
                env = dict(base_env, CARDMW_READERS="pcsc")
                action = program_action(build / "bin" / program, script.format(reader=1), env,
                                        COMPLETION[program])
                row[2] = measure(args.runs, service.trace, action).cells()
            for scenario, who, command in tool_scenarios(scratch):
                if service.unavailable:
                    cells = ["n/a", "", ""]
                else:
                    def action(command=command):
                        ms, result = timed(command, env=base_env)
                        return ms, result.returncode == 0
                    cells = measure(args.runs, service.trace, action).cells()
                rows.setdefault(scenario, []).append([who, ["", "", ""], cells])
            note = service.unavailable

    print(f"Median of {args.runs} runs; bytes count commands and responses with their status "
          "words.\n")
    print("| scenario | by | virtual card: commands | bytes | ms "
          "| PC/SC via vpcd: commands | bytes | ms |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for scenario, _, _ in PROGRAM_SCENARIOS:
        for who, virtual, pcsc in rows[scenario]:
            print("| " + " | ".join([scenario, who] + virtual + pcsc) + " |")
    if note:
        print(f"\nPC/SC: {note}.")


if __name__ == "__main__":
    main()
