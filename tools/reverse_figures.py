#!/usr/bin/env python3
"""Figures of reverse execution under `evse-sim run --gdb`: the checkpoints' memory (private
dirty memory of each checkpoint process, from /proc/PID/smaps_rollup) after 1 and 3 simulated
seconds, the time of a step back (bs) and of a continue back over the whole run (bc).

Usage: tools/reverse_figures.py [EVSE_SIM [IMAGE.elf]]   (defaults: the host and chip builds)"""
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIM = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/host/bin/evse-sim")
IMAGE = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/chip/bin/evse_firmware.elf")
SCENARIO = ROOT / "tests/gdb/debug-session.scn"
sys.path.insert(0, str(ROOT / "tests/gdb"))
import rsp_client  # noqa: E402


def addresses():
    """The frame's breakpoint, gun 1's state and a handler the run never enters."""
    out = subprocess.run(["gdb-multiarch", "-nx", "-batch", IMAGE, "-ex", "info line main.cpp:601",
                          "-ex", "print &CURRENT_STATE", "-ex", "print &HardFault_Handler"],
                         capture_output=True, text=True, check=True).stdout
    found = re.findall(r"0x[0-9a-f]+", out)
    line = re.search(r"starts at address (0x[0-9a-f]+)", out).group(1)
    return int(line, 16), int(found[-2], 16), int(found[-1], 16)


class Client(rsp_client.Client):
    def timed(self, payload):
        start = time.monotonic()
        answer = self.ask(payload)
        return answer, time.monotonic() - start

    def monitor(self, command):
        text = bytes.fromhex(self.ask("qRcmd," + command.encode().hex())[1:]).decode()
        self.reply()  # OK
        return text


def private_dirty_kib(pid):
    text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    return int(re.search(r"^Private_Dirty:\s+(\d+) kB", text, re.M).group(1))


def memory(client, when):
    history = client.monitor("history")
    now = float(re.search(r"at ([\d.]+) s;", history).group(1))
    pids = [int(p) for p in re.findall(r"process (\d+)", history)]
    sizes = [private_dirty_kib(p) for p in pids]
    print(f"{when}: {now:.3f} s simulated, {len(pids)} checkpoints, private dirty "
          f"{sum(sizes) / 1024:.1f} MiB in all ({sum(sizes) / 1024 / now:.1f} MiB per simulated "
          f"second), {min(sizes) / 1024:.1f}-{max(sizes) / 1024:.1f} MiB each")


frame, state, never = addresses()
sim = subprocess.Popen([SIM, "run", "--quiet", "--image", IMAGE, "--gdb", "0", str(SCENARIO)],
                       stderr=subprocess.PIPE, text=True)
port = next(int(m.group(1)) for line in sim.stderr
            if (m := re.search(r"listening on 127\.0\.0\.1:(\d+)", line)))
client = Client(port, timeout=600)
client.ask(f"Z0,{frame:x},2")
_, forward = client.timed("c")
print(f"forward under the debugger to the frame: {forward:.1f} s")
memory(client, "at the frame's breakpoint")
client.ask(f"z0,{frame:x},2")
client.ask(f"Z2,{state:x},1")
start = time.monotonic()
while client.ask(f"m{state:x},1") != "01":  # the state is written often; B (1) at the plug-in
    client.ask("c")
print(f"forward on to the vehicle's plug-in: {time.monotonic() - start:.1f} s")
memory(client, "at the plug-in")
steps = [client.timed("bs")[1] for _ in range(5)]
print("reverse-stepi (bs): " + ", ".join(f"{s * 1000:.0f}" for s in steps) + " ms")
# The process started first waits from the first step back on, to end with the run's status.
print(f"the first process, waiting: private dirty {private_dirty_kib(sim.pid) / 1024:.1f} MiB")
client.ask(f"z2,{state:x},1")
client.ask(f"Z0,{never:x},2")
now = float(re.search(r"at ([\d.]+) s;", client.monitor("history")).group(1))
answer, back = client.timed("bc")
print(f"reverse-continue over the whole run ({now:.3f} s simulated, no hit: {answer}): "
      f"{back:.1f} s, {back / now:.1f} s per simulated second")
client.sock.sendall(b"$k#6b")
sim.wait(timeout=60)
