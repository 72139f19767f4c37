#!/usr/bin/env python3
"""Sums the JSON lines of soak shards (evse_soak --json) into one table per chip.

    tools/soak_merge.py [FILE ...]        (standard input without files)

Prints a Markdown table: seeds, simulated hours, the wall time summed over the lives and the
campaign's speed, violations, fall-backs to the defaults and stored tags nobody sent (all three must
be 0), what the lives put to the test, and the steady-state jumps (how many, and the share of
the simulated time they skipped). Exits 1 when a life broke a rule or a seed came twice,
2 on input that is not a soak line.
"""
import json
import sys

SUMMED = ["simulated_hours", "wall_seconds", "violations", "default_fallbacks", "foreign_tags",
          "actions", "relay_closings", "power_cuts", "cuts_during_writes", "config_sessions",
          "sessions_without_waiting", "watchdog_resets", "flickers", "shorted_pilots",
          "negative_pilots", "pilot_faults_with_relay_closed", "stops_held",
          "stops_held_after_pilot_fault", "charges_ended", "jumps", "jumped_hours"]


def lines(paths):
    if not paths:
        yield from (("<stdin>", n, text) for n, text in enumerate(sys.stdin, 1))
        return
    for path in paths:
        with open(path, encoding="utf-8") as f:
            yield from ((path, n, text) for n, text in enumerate(f, 1))


def main(argv):
    totals = {}
    seen = set()
    duplicate = False
    try:
        for path, number, text in lines(argv[1:]):
            if not text.strip():
                continue
            try:
                life = json.loads(text)
                key = (life["chip"], life["seed"])
                values = [float(life[name]) for name in SUMMED]
            except (ValueError, KeyError, TypeError) as error:
                print(f"{path}:{number}: not a soak line ({error})", file=sys.stderr)
                return 2
            if key in seen:
                print(f"{path}:{number}: seed {key[1]} on the {key[0]} chip came twice",
                      file=sys.stderr)
                duplicate = True
            seen.add(key)
            chip = totals.setdefault(life["chip"], {"seeds": 0, **{n: 0.0 for n in SUMMED}})
            chip["seeds"] += 1
            for name, value in zip(SUMMED, values):
                chip[name] += value
    except OSError as error:
        print(f"soak_merge: {error}", file=sys.stderr)
        return 2
    if not totals:
        print("soak_merge: no soak lines", file=sys.stderr)
        return 2
    print("| Chip | Seeds | Simulated hours | Wall time | Simulated h per wall h | Violations "
          "| Fall-backs | Foreign tags | Relay closings | Pilot faults (E, F) with the relay "
          "closed | Stops held (after a pilot fault) | C/D flickers | Jumps | Share jumped |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    clean = not duplicate
    for name, t in sorted(totals.items()):
        speed = t["simulated_hours"] / (t["wall_seconds"] / 3600) if t["wall_seconds"] else 0
        jumped = t["jumped_hours"] / t["simulated_hours"] if t["simulated_hours"] else 0
        print(f"| {name} | {t['seeds']} | {t['simulated_hours']:,.2f} | {t['wall_seconds']:,.0f} s "
              f"| {speed:,.0f} | {t['violations']:.0f} | {t['default_fallbacks']:.0f} "
              f"| {t['foreign_tags']:.0f} | {t['relay_closings']:,.0f} "
              f"| {t['pilot_faults_with_relay_closed']:,.0f} | {t['stops_held']:,.0f} "
              f"({t['stops_held_after_pilot_fault']:,.0f}) | {t['flickers']:,.0f} "
              f"| {t['jumps']:,.0f} | {jumped:.0%} |")
        clean = clean and t["violations"] == 0 and t["default_fallbacks"] == 0 and \
            t["foreign_tags"] == 0
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
