"""`evse-sim run --svg`: the picture is well-formed SVG (read by Python's XML parser) and shows
what the run did: every expectation as a marker with its line, a failed one in red with its text,
the serial traffic with its text, and a long run stays a small picture."""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"
sim, scenarios = sys.argv[1], sys.argv[2]
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name} {detail}")


def draw(scenario, picture):
    run = subprocess.run([sim, "run", "--quiet", scenario, "--svg", picture],
                         capture_output=True, text=True, timeout=120)
    root = ElementTree.parse(picture).getroot()  # raises on a malformed picture
    check("root", root.tag == SVG + "svg", root.tag)
    texts = [t.text or "" for t in root.iter(SVG + "text")]
    return run, root, texts


with tempfile.TemporaryDirectory() as work:
    # The bundled charge: every expectation held, each has a marker labelled with its line.
    scenario = os.path.join(scenarios, "charge-gun1.scn")
    run, root, texts = draw(scenario, os.path.join(work, "charge.svg"))
    check("charge exit", run.returncode == 0, run.stderr)
    lines = [n for n, line in enumerate(open(scenario), 1) if " expect " in line.split("#")[0]]
    # Markers in the overview and again in the detail panels: count them once.
    held = {g.find(SVG + "title").text for g in root.iter(SVG + "g")
            if g.find(SVG + "circle") is not None}
    check("one marker per expectation", len(held) == len(lines), f"{len(held)} != {len(lines)}")
    for n in lines:
        check(f"marker of line {n}", any(f" ok {scenario}:{n}: expect" in t for t in held), held)
    check("serial text", 'tx "device ON\\r\\n"' in texts, texts)
    for lane in ("gun1 pilot", "gun1 state", "gun1 wave", "gun1 relay", "gun1 light", "gun2 pilot",
                 "buzzer", "serial", "expect"):
        check(f"lane {lane}", lane in texts)
    check("state names", "C" in texts and "B" in texts)
    check("detail panels", any(t.startswith("3: ") for t in texts), texts)
    # The pilot's levels labelled, the level of each stretch on hover; the square wave's figures
    # with the current its duty announces; the reactions the standard limits, with their times.
    for level in ("+12 V", "+9 V", "+6 V", "+3 V", "0 V", "-12 V"):
        check(f"pilot level {level}", level in texts)
    titles = [g.find(SVG + "title").text for g in root.iter(SVG + "g")
              if g.find(SVG + "title") is not None]
    check("pilot level on hover", any(t.startswith("gun1 pilot +6.0 V high, -12.0 V low")
                                      for t in titles), titles[:20])
    check("square wave figures", "1009.02 Hz, 52.48 %: 31.5 A" in texts, texts)
    check("B to C reaction", any(t.startswith("B→C: relay closed ") and t.endswith("(limit 3 s)")
                                 for t in texts), texts)
    check("stop reaction", any(t.startswith("stop button: relay open 99.") for t in texts), texts)

    # Zoomed panels where the station reacted: a button that changes nothing gets none; a
    # vehicle that leaves C gets one, with its 100 ms limit marked.
    quiet = os.path.join(work, "quiet.scn")
    with open(quiet, "w") as f:
        f.write("0 gun1 vehicle B\n3s button1 press\n3.5s button1 release\n8s gun1 vehicle C\n"
                "10s gun1 vehicle B\n11s end\n")
    run, root, texts = draw(quiet, os.path.join(work, "quiet.svg"))
    windows = [tuple(float(v) for v in t.split(": ")[1].replace(" s", "").split(" to "))
               for t in texts if t[:1].isdigit() and ": " in t and " s to " in t]
    check("panels", len(windows) >= 3, texts)
    check("no panel for a button that changed nothing",
          not any(a <= 3.0 <= b or a <= 3.5 <= b for a, b in windows), windows)
    check("a panel for C to B", any(a <= 10.0 and b >= 10.011 for a, b in windows), windows)
    check("C to B reaction", any(t.startswith("C→B: relay open ") and t.endswith("(limit 100 ms)")
                                 for t in texts), texts)

    # A failed expectation: a red cross with its line, and its text below the picture.
    failing = os.path.join(work, "f.scn")
    with open(failing, "w") as f:
        f.write('0 gun1 vehicle B\n1s expect gun1 relay closed\n+0 send "<&>\\x01"\n2s end\n')
    run, root, texts = draw(failing, os.path.join(work, "f.svg"))
    check("failing exit", run.returncode == 1, run.returncode)
    crosses = [p for p in root.iter(SVG + "path") if p.get("stroke") == "#d62728"]
    check("failed marker", len(crosses) >= 1)
    check("failure text", any("f.scn:2: expect gun1 relay closed: seen open" in t for t in texts),
          texts)

    # An hour of blinking on one gun and charging on the other stays a small picture.
    long_run = os.path.join(work, "long.scn")
    with open(long_run, "w") as f:
        f.write("0 gun1 vehicle B\n0 gun2 vehicle B\n7s gun2 vehicle C\n600s end\n")
    run, root, texts = draw(long_run, os.path.join(work, "long.svg"))
    size = os.path.getsize(os.path.join(work, "long.svg"))
    check("long exit", run.returncode == 0, run.stderr)
    check("long picture size", size < 200_000, size)
    check("blinking shown paler", any(r.get("fill-opacity") for r in root.iter(SVG + "rect")))

    # A picture that cannot be written is refused before the run.
    run = subprocess.run([sim, "run", scenario, "--svg", os.path.join(work, "no", "x.svg")],
                         capture_output=True, text=True, timeout=60)
    check("unwritable", run.returncode == 2 and "cannot write the picture file" in run.stderr
          and run.stdout == "", run.stderr)

for failure in failures:
    print("FAILED", failure)
print(f"timeline svg: {'failed' if failures else 'passed'}")
sys.exit(1 if failures else 0)
