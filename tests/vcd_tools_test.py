"""The waveform file as engineers' tools read it: sigrok-cli (what PulseView uses) loads it whole
and decodes both serial lines with its `uart` decoder and the square wave with its `pwm` decoder;
GTKWave's converters take it to FST and back without changing a value. Exits 77 (skipped) where
sigrok-cli or GTKWave's converters are not installed."""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SIM = sys.argv[1]
TOOLS = ["sigrok-cli", "vcd2fst", "fst2vcd"]
missing = [tool for tool in TOOLS if shutil.which(tool) is None]
if missing:
    print(f"skipped: {', '.join(missing)} not installed (Debian's sigrok-cli and gtkwave)")
    sys.exit(77)

# Serial traffic both ways after the adopted states have changed (where an import that stops
# early ends), a power cycle with a second banner, a charge and a tag.
SCENARIO = """\
0     gun1 vehicle B
3s    send "*72#"
4s    power cycle
12s   gun1 vehicle C
12.5s rfid ABCDEF123456
13s   end
"""
DOWNSAMPLE = 1000  # 1 ns steps read as 1 us samples: plenty for 9600 baud and a 1 kHz wave


def sigrok(vcd, *args):
    return subprocess.run(["sigrok-cli", "-I", f"vcd:downsample={DOWNSAMPLE}", "-i", str(vcd),
                           *args], check=True, capture_output=True, text=True).stdout


def uart_text(vcd, channel):
    out = sigrok(vcd, "-P", f"uart:rx={channel}:baudrate=9600:format=hex", "-A", "uart=rx-data")
    return bytes(int(line.split(":")[1], 16) for line in out.splitlines() if line.strip())


def changes(path):
    """Each signal's values by name, in time order, one per instant (the last written there)."""
    header, body = pathlib.Path(path).read_text().split("$enddefinitions", 1)
    names = {words[3]: words[4] for words in map(str.split, header.splitlines())
             if words and words[0] == "$var"}
    values, now = {}, 0
    for line in body.splitlines()[1:]:
        words = line.split()
        if not words or words[0].startswith("$"):
            continue
        if words[0].startswith("#"):
            now = int(words[0][1:])
        elif words[0][0] in "rR":
            values.setdefault(names[words[1]], {})[now] = float(words[0][1:])
        elif words[0][0] in "01xzXZ":
            values.setdefault(names[words[0][1:]], {})[now] = words[0][0].lower()
    result = {}
    for name, by_time in values.items():
        kept = []
        for at, value in sorted(by_time.items()):
            if not kept or kept[-1][1] != value:
                kept.append((at, value))
        result[name] = kept
    return result


def expected_tx(log):
    """The station's bytes as evse-sim's own log quotes them."""
    text = b""
    for line in log.splitlines():
        found = re.match(r'^\S+ serial tx "(.*)"$', line)
        if found:
            text += found.group(1).encode().decode("unicode_escape").encode("latin-1")
    return text


def main():
    failures = []

    def check(name, ok, detail=""):
        if not ok:
            failures.append(f"{name}: {detail}")

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "run.scn").write_text(SCENARIO)
        vcd = work / "run.vcd"
        log = subprocess.run([SIM, "run", str(work / "run.scn"), "--vcd", str(vcd)],
                             check=True, capture_output=True, text=True).stdout
        text = vcd.read_text()
        last_stamp = max(int(line[1:]) for line in text.splitlines() if line.startswith("#"))

        # The whole file: as many samples as the run has microseconds.
        shown = sigrok(vcd, "--show")
        count = int(re.search(r"Logic sample count: (\d+)", shown).group(1))
        check("sigrok loads the whole file", count >= last_stamp // DOWNSAMPLE,
              f"{count} samples, the file runs to {last_stamp} ns")

        tx = expected_tx(log)
        check("the log has the station's output",
              tx.count(b"device ON\r\n") == 2 and b"Stages A:" in tx, repr(tx))
        check("uart decodes serial_tx", uart_text(vcd, "serial_tx") == tx,
              repr(uart_text(vcd, "serial_tx")))
        check("uart decodes serial_rx",
              uart_text(vcd, "serial_rx") == b"*72#\x02ABCDEF123456\x03",
              repr(uart_text(vcd, "serial_rx")))

        out = sigrok(vcd, "-P", "pwm:data=gun1_pwm", "-A", "pwm=duty-cycle")
        duties = [float(v) for v in re.findall(r"([\d.]+)%", out)]
        steady = [d for d in duties if abs(d - 52.48) < 0.05]
        check("pwm measures the square wave's duty", len(steady) > 0.95 * len(duties) > 1000,
              f"{len(steady)} of {len(duties)} periods near 52.48 %")

        # Every signal's values unchanged through FST and back; the start values at time 0.
        fst, back = work / "run.fst", work / "back.vcd"
        subprocess.run(["vcd2fst", str(vcd), str(fst)], check=True, capture_output=True)
        with open(back, "w") as out_file:
            subprocess.run(["fst2vcd", str(fst)], check=True, stdout=out_file,
                           stderr=subprocess.DEVNULL)
        original, round_trip = changes(vcd), changes(back)
        check("the round trip keeps every signal", sorted(original) == sorted(round_trip),
              f"{sorted(original)} against {sorted(round_trip)}")
        for name, values in original.items():
            check(f"the round trip keeps {name}", round_trip.get(name) == values,
                  f"first values {values[:3]} against {round_trip.get(name, [])[:3]}")
            check(f"{name} starts at 0", values[0][0] == 0, str(values[:1]))

        # No signal is written twice at one instant, nor to the value it already has.
        stamp, seen, last = None, set(), {}
        for line in text.split("$enddefinitions $end\n", 1)[1].splitlines():
            if line.startswith("#"):
                stamp, seen = line, set()
            elif line[0] in "01xzr":
                ident = line.split()[-1] if line[0] == "r" else line[1:]
                value = line.split()[0] if line[0] == "r" else line[0]
                check("one value per signal and instant", ident not in seen, f"{stamp} {line}")
                check("only changes are written", last.get(ident) != value, f"{stamp} {line}")
                seen.add(ident)
                last[ident] = value
        check("the start values come after #0", re.search(r"#0\n\$dumpvars\n", text) is not None)

    unique = list(dict.fromkeys(failures))
    for failure in unique[:20]:
        print("FAILED", failure)
    print(f"vcd tools: {0 if unique else 1} passed, {1 if unique else 0} failed")
    return 1 if unique else 0


sys.exit(main())
