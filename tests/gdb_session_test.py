"""GDB on the emulated chip: gdb-multiarch in batch mode debugs the shipped image while a
scenario runs around it (a breakpoint in the command processor when a frame arrives, the frame
and a configuration field read, a watchpoint on gun 1's state seeing the vehicle plug in, a
step, monitor commands, a continue to the scenario's end with its expectations held, and the
same log as without the debugger); going back in it (steps back landing on the same registers,
RAM, pins and board; a continue back to the watchpoint's write and to the breakpoint hit a
second earlier, the same state there; a finish back to the call); then the raw protocol: error
replies to bad and unknown packets, a checksum refused, memory through the models, a software
and a hardware breakpoint on one instruction, Ctrl-C going forward and during a continue back,
reverse execution at the start of the history and after a client's write, detach, kill.
Exits 77 (skipped) where gdb-multiarch is not installed.

Usage: gdb_session_test.py EVSE_SIM IMAGE.elf SOURCE_DIR"""
import difflib
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

SIM, IMAGE, SOURCE = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
sys.path.insert(0, str(SOURCE / "tests/gdb"))
from rsp_client import Client, packet  # noqa: E402
SCENARIO = SOURCE / "tests/gdb/debug-session.scn"
if shutil.which("gdb-multiarch") is None:
    print("skipped: gdb-multiarch is not installed (Debian's gdb-multiarch)")
    sys.exit(77)
failures = []


def check(condition, what, context=""):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}\n{context}", file=sys.stderr)


def start_sim(*extra):
    """evse-sim with a GDB server on a free port; returns the process and the port."""
    sim = subprocess.Popen([SIM, "run", "--image", IMAGE, "--gdb", "0", *extra, str(SCENARIO)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in sim.stderr:
        found = re.search(r"gdb: listening on 127\.0\.0\.1:(\d+)", line)
        if found:
            return sim, int(found.group(1))
    raise SystemExit(f"evse-sim printed no port; exit {sim.wait()}")


def line_of(path, text, after):
    """The line number of the first line holding `text` after the line holding `after`."""
    lines = (SOURCE / path).read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if after in line)
    return next(i for i in range(start, len(lines)) if text in lines[i]) + 1


# --- a session in gdb-multiarch ------------------------------------------------------------
frame_taken = line_of("Core/Src/main.cpp", "cmdrxd = 0;", "void configuraitonmode(void)")
line_after = line_of("Core/Src/main.cpp", "TxbuffIndex = 0;", "void configuraitonmode(void)")
scratch = pathlib.Path(tempfile.mkdtemp(prefix="gdb_session_"))
sim, port = start_sim("--vcd", str(scratch / "debugged.vcd"))


def snapshot(name):
    """Commands that show an instant whole: registers, virtual time, pins, board, RAM (to a file)."""
    return [f"echo @{name}\\n", "info registers", "monitor time", "monitor pins", "monitor status",
            f"dump binary memory {scratch / name}.ram 0x20000000 0x20009000"]


commands = [
    "set pagination off", "set confirm off", f"target remote 127.0.0.1:{port}",
    "echo @start\\n", "info registers pc",
    f"break main.cpp:{frame_taken}", "continue",
    "echo @frame\\n", "print (char *)rxbuff", "print configparameters.STATE_B_LEVEL",
    "monitor time", *snapshot("frame-state"),
    "delete", "watch CURRENT_STATE", "continue",
    "echo @plugged\\n", "monitor time", "monitor status",
    *snapshot("before-step"), "stepi", "echo @after-step\\n", "info registers",
    # Going back: three steps forward and three back land on the same instant.
    "stepi", "stepi", "reverse-stepi", "reverse-stepi", "reverse-stepi", *snapshot("stepped-back"),
    # Back to the watchpoint's write (gdb sees the value change back), out to the call.
    "reverse-continue", "echo @write-undone\\n", "print CURRENT_STATE", "backtrace 1",
    "reverse-finish", "echo @finished-back\\n", "backtrace 1",
    # Back a second more, to the frame's breakpoint: the same state as when it was hit.
    "delete", f"break main.cpp:{frame_taken}", "reverse-continue", "echo @frame-again\\n",
    "print (char *)rxbuff", *snapshot("frame-state-again"),
    # (what a command prints comes before the echo after it: in the section the echo before opens)
    "next", "next", "echo @reverse-step\\n", "reverse-step", "echo @reversed\\n",
    "delete", "echo @end\\n", "continue",
]
args = ["gdb-multiarch", "-nx", "-batch", IMAGE]
for command in commands:
    args += ["-ex", command]
gdb = subprocess.run(args, capture_output=True, text=True, timeout=500)
out = gdb.stdout + gdb.stderr
log, errors = sim.communicate(timeout=170)
sections = dict(re.findall(r"@(\S+)\n(.*?)(?=@|\Z)", out, re.S))

check("Reset_Handler" in sections.get("start", ""), "the core waits at the reset entry", out)
check(re.search(r'"\*72#', sections.get("frame", "")), "the frame read in the command processor",
      out)
check(re.search(r"= 3150\b", sections.get("frame", "")), "the configuration's level B read", out)
# gdb prints what the monitor commands answer on a stream of its own: they come in their order.
TIME = r"([\d.]+) s \(\d+ cycles of 48 MHz\)"
# The monitor's answers, one group from each `monitor time` on, named by the step they answer.
answers = dict(zip(["frame", "frame-state", "plugged", "before-step", "stepped-back",
                    "frame-state-again"],
                   re.split(r"^(?=[\d.]+ s \()", gdb.stderr, flags=re.M)[1:]))
times = [float(t) for name in ("frame", "plugged")
         for t in re.findall(TIME, answers.get(name, ""))]
check(len(times) == 2 and 1.0 < times[0] < 1.1,
      "virtual time when the frame is taken: just after 1 s", out)
check(re.search(r"Old value = 0 '\\000'\s+New value = 1 '\\001'", out),
      "the watchpoint sees gun 1's state go from A (0) to B (1)", out)
check(len(times) == 2 and 3.0 < times[1] < 3.3,
      "the state changes after the vehicle plugs in at 3 s", out)
check(re.search(r"gun1: vehicle B, state B", out), "monitor status shows the board", out)


def registers(text):
    return dict(re.findall(r"^(\w+)\s+(0x[0-9a-f]+)", text, re.M))


before, after = registers(sections.get("before-step", "")), registers(sections.get("after-step",
                                                                                   ""))
check(len(before) == 17 and set(before) == set(after),
      "info registers shows r0-r12, sp, lr, pc and xpsr", out)
check(before.get("pc") != after.get("pc"), "stepi moves the pc", out)


def instant(name):
    """Registers, virtual time, pins and board as shown in a snapshot, and the RAM it dumped."""
    answer = answers.get(name, "")
    ram = scratch / f"{name}.ram"
    return {"registers": registers(sections.get(name, "")), "time": re.findall(TIME, answer),
            "pins": re.findall(r"^P[A-F] [LHZ]{16}$", answer, re.M),
            "board": re.findall(r"^(?:gun\d|station).*$", answer, re.M),
            "ram": ram.read_bytes() if ram.exists() else b""}


for earlier, later, what in [("before-step", "stepped-back", "three steps back after three on"),
                             ("frame-state", "frame-state-again",
                              "a continue back over two seconds to the frame's breakpoint")]:
    a, b = instant(earlier), instant(later)
    check(len(a["registers"]) == 17 and len(a["pins"]) == 5 and a["board"] and len(a["ram"]) == 36864,
          f"the instant before {what} is shown whole", out)
    for part in ("registers", "time", "pins", "board", "ram"):
        check(a[part] == b[part], f"{what}: the same {part} byte for byte", out)
# (gdb says where a command stopped before the echo that follows it)
check(re.search(r"Old value = 1 '\\001'\s+New value = 0 '\\000'", sections.get("stepped-back", "")),
      "a continue back stops at the write of gun 1's state and shows it undone", out)
check(re.search(r"#0 .*Classify", sections.get("write-undone", "")) and
      re.search(r"^\d+\s+Classify\(", sections.get("write-undone", ""), re.M) and
      not re.search(r"#0 .*Classify", sections.get("finished-back", "")),
      "a finish back leaves the function for its call", out)
check('"*72#' in sections.get("frame-again", "") and
      re.search(r"Breakpoint \d+, configuraitonmode", sections.get("finished-back", "")),
      "a continue back stops at the breakpoint hit when the frame came", out)
lines_stepped = re.findall(r"^(\d+)\t", sections.get("frame-state-again", ""), re.M)
check(lines_stepped[:1] == [str(line_after)] and len(lines_stepped) == 2 and
      re.findall(r"^(\d+)\t", sections.get("reverse-step", ""), re.M) == [str(line_after)],
      "a step back returns to the line stepped over", out)
check("exited normally" in sections.get("end", ""), "continue runs to the end: exit status 0",
      out)
check(sim.returncode == 0, f"evse-sim exits 0 (was {sim.returncode})", errors)
check(log.count("expect ok") == 3 and "FAILED" not in log,
      "the scenario's expectations all held under the debugger", log)
# Halts change nothing: the core goes on inside the block where it stopped, as if it had not.
plain = subprocess.run([SIM, "run", "--image", IMAGE, "--vcd", str(scratch / "plain.vcd"),
                        str(SCENARIO)], capture_output=True, text=True, check=False).stdout
check(log == plain, "the log under the debugger is the log without it, byte for byte",
      "\n".join(difflib.unified_diff(plain.splitlines(), log.splitlines(), lineterm="")))
check((scratch / "debugged.vcd").read_bytes() == (scratch / "plain.vcd").read_bytes(),
      "the waveform under the debugger, after going back, is the plain run's, byte for byte")


# --- the raw protocol ----------------------------------------------------------------------
def address_in_image(query):
    """An address gdb finds in the image's debug information, in hex without 0x."""
    answer = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-ex", query, IMAGE],
                            capture_output=True, text=True).stdout
    return re.search(r"address 0x([0-9a-f]+)", answer).group(1)


sim, port = start_sim("--quiet")
client = Client(port)
table = [
    ("qNoSuchQuery", "", "an unknown query gets the empty reply"),
    ("vNoSuchPacket", "", "an unknown packet gets the empty reply"),
    ("mzz,4", "E16", "memory read with a bad address: error"),
    ("m30000000,4", "E0E", "memory read where nothing is: error"),
    ("m8000000", "E16", "memory read without a length: error"),
    ("M20000000,2:00", "E16", "memory write whose data is short: error"),
    ("p99", "E00", "a register that does not exist: error"),
    ("Pzz=00000000", "E16", "a register write that cannot be read: error"),
    ("Z9,8000000,2", "E16", "a stop point of an unknown type: error"),
    ("Z0,8000000", "E16", "a stop point without its kind: error"),
]
for payload, expected, what in table:
    got = client.ask(payload)
    check(got == expected, f"{what} ({payload!r}: {got!r})")
supported = client.ask("qSupported:swbreak+;hwbreak+")
check("qXfer:features:read+" in supported, "qSupported offers the target description", supported)
check("ReverseStep+" in supported and "ReverseContinue+" in supported,
      "qSupported offers reverse execution in a run", supported)
check(client.ask("bs") == "T05replaylog:begin;", "a step back before the core ran: history begins")
xml = client.ask("qXfer:features:read:target.xml:0,3fff")
check(xml.startswith("l") and "org.gnu.gdb.arm.m-profile" in xml and 'name="xpsr"' in xml,
      "the target description names the m-profile core and xPSR", xml)
vectors = client.ask("m8000000,8")
check(len(vectors) == 16 and vectors.endswith("08"), "flash reads: the vector table", vectors)
check(client.ask("p10")[6:8] == "01", "xPSR has the Thumb bit")
# A peripheral register through its model: RCC_CR after reset has HSION and HSIRDY.
rcc_cr = int.from_bytes(bytes.fromhex(client.ask("m40021000,4")), "little")
check(rcc_cr & 0x500 == 0x500, f"RCC_CR read through its model ({rcc_cr:#x})")
check(client.ask("M20001000,4:78563412") == "OK" and client.ask("m20001000,4") == "78563412",
      "RAM written and read back")
# A corrupted checksum is refused with '-'.
client.sock.sendall(b"$g#00")
time.sleep(0.2)
check(client.sock.recv(16).startswith(b"-"), "a bad checksum gets '-'")
resumed_at = client.ask("pf")  # where the core goes on after the RAM write
# A software and a hardware breakpoint on one instruction: removing one leaves the other.
main_address = address_in_image("info address main")
for payload in (f"Z0,{main_address},2", f"Z1,{main_address},2", f"z1,{main_address},2"):
    check(client.ask(payload) == "OK", f"{payload} is acknowledged")
stop = client.ask("c")
check(stop == "T05swbreak:;" and int.from_bytes(bytes.fromhex(client.ask("pf")), "little") ==
      int(main_address, 16), f"the software breakpoint outlives the hardware one ({stop!r})")
check(client.ask(f"z0,{main_address},2") == "OK", "the software breakpoint removed")
# Running, then Ctrl-C: the core stops with SIGINT.
client.sock.sendall(packet("c"))
time.sleep(0.5)
client.sock.sendall(b"\x03")
stop = client.reply()
check(stop == "S02", f"Ctrl-C halts the core with SIGINT ({stop!r})")
# The RAM write above changed the run: its history begins where the core went on after it.
check(client.ask("bc") == "T05replaylog:begin;" and client.ask("pf") == resumed_at and
      client.ask("m20001000,4") == "78563412",
      "a continue back without stop points goes to where the core went on after the write")
now = client.ask("qRcmd," + b"time".hex())
check(now.startswith("O"), "monitor time answers on the console", now)
check(client.ask("D") == "OK", "detach is acknowledged")
log, errors = sim.communicate(timeout=170)
check(sim.returncode == 0 and "detached; the run goes on" in errors,
      "after a detach the run goes on to its end and passes", errors)

# Ctrl-C during a continue back (a second of history, no stop point hit in it): the look back
# ends, the core stays where it was, and going back still works.
sim, port = start_sim("--quiet")
client = Client(port)
frame_address = address_in_image(f"info line main.cpp:{frame_taken}")
fault_handler = address_in_image("info address HardFault_Handler")
for payload in (f"Z0,{frame_address},2", "c", f"z0,{frame_address},2", f"Z0,{fault_handler},2"):
    client.ask(payload)
present = client.ask("pf")
client.sock.sendall(packet("bc"))
time.sleep(0.2)
client.sock.sendall(b"\x03")
stop = client.reply()
check(stop == "S02" and client.ask("pf") == present,
      f"Ctrl-C ends a continue back where the core was ({stop!r})")
check(client.ask("bs").startswith("S05") and client.ask("pf") != present,
      "a step back after the interrupted continue back")
client.sock.sendall(packet("k"))
sim.communicate(timeout=170)

# With events striking between any two instructions (drawn from the seed), a continue back
# lands on the breakpoint's hit with the same registers, time and RAM as when it was first hit.
sim, port = start_sim("--quiet", "--between-instructions", "--seed", "5")
client = Client(port)


def seen(what):
    ram = "".join(client.ask(f"m{address:x},800") for address in range(0x20000000, 0x20002000,
                                                                       0x800))
    now = client.ask("qRcmd," + b"time".hex())
    check(client.reply() == "OK", "monitor time ends with OK after its console output")
    return {"stop": what, "registers": client.ask("g"), "time": now, "ram": ram}


client.ask(f"Z0,{frame_address},2")
first = seen(client.ask("c"))
client.sock.sendall(packet("c"))
time.sleep(0.3)
client.sock.sendall(b"\x03")
client.reply()
again = seen(client.ask("bc"))
check(first["stop"] == "T05swbreak:;" and again == first,
      "with events between instructions, back at the breakpoint: the same state", again["stop"])
client.sock.sendall(packet("k"))
sim.communicate(timeout=170)

# kill ends the run at once: exit status 1, and said so.
sim, port = start_sim("--quiet")
client = Client(port)
client.sock.sendall(packet("k"))
log, errors = sim.communicate(timeout=170)
check(sim.returncode == 1 and "the debugger killed the run" in errors,
      f"kill ends the run with exit status 1 (was {sim.returncode})", errors)
# Live mode: the server on a run in real time; its input comes as it comes, so no going back.
live = subprocess.Popen([SIM, "live", "--image", IMAGE, "--gdb", "0"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
live_port = next(int(m.group(1)) for line in live.stderr
                 if (m := re.search(r"gdb: listening on 127\.0\.0\.1:(\d+)", line)))
client = Client(live_port)
supported = client.ask("qSupported:swbreak+;hwbreak+")
check("ReverseStep+" not in supported and "qXfer:features:read+" in supported,
      "live mode offers no reverse execution", supported)
client.sock.sendall(packet("c"))
time.sleep(0.3)
client.sock.sendall(b"\x03")
check(client.reply() == "S02", "live mode: Ctrl-C halts the running core")
refusal = [client.ask("bs"), client.reply()]
check(refusal[0].startswith("O") and "live" in bytes.fromhex(refusal[0][1:]).decode() and
      refusal[1] == "E5F", f"live mode refuses a step back, saying why ({refusal!r})")
check(client.ask("bc").startswith("O") and client.reply() == "E5F",
      "live mode refuses a continue back")
client.sock.sendall(packet("k"))
log, errors = live.communicate(timeout=170)
check(live.returncode == 1 and "the debugger killed the run" in errors,
      f"kill ends a live run too (exit status {live.returncode})", errors)
# --gdb without the image it debugs is bad input.
refused = subprocess.run([SIM, "run", "--gdb", "0", str(SCENARIO)], capture_output=True,
                         text=True, check=False)
check(refused.returncode == 2 and "--image" in refused.stderr,
      "--gdb without --image is refused with exit status 2", refused.stderr)

if failures:
    sys.exit(1)
print("gdb session and protocol: all held")
