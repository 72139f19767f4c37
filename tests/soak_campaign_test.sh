#!/usr/bin/env bash
# A soak campaign as a team runs it, in small: GNU parallel spreads the shards of a seed range over
# the local slots, every shard writes one JSON line per seed, and the merge step sums them. Checks
# that every seed was lived exactly once, with no violation, and that the merge refuses a seed
# twice and a line that is not a soak's. Skips (77) where GNU parallel is not installed.
#   soak_campaign_test.sh EVSE_SOAK SOAK_MERGE
set -euo pipefail
soak=$1
merge=$2
if ! command -v parallel >/dev/null; then
  echo "GNU parallel is not installed (Debian package parallel): skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

parallel --will-cite --jobs 2 --halt now,fail=1 \
  "$soak" --seeds 1-6 --shard {}/3 --hours 0.01 --json ::: 1 2 3 >"$work/lives.jsonl"
seeds=$(python3 -c 'import json,sys; print(sorted(json.loads(l)["seed"] for l in sys.stdin))' \
  <"$work/lives.jsonl")
[[ $seeds == "[1, 2, 3, 4, 5, 6]" ]] || { echo "seeds lived: $seeds"; exit 1; }

"$merge" "$work/lives.jsonl" | tee "$work/table.md"
grep -q '^| simulated | 6 | ' "$work/table.md"

# A shard sent twice is found out; so is a line that is not a soak's.
if "$merge" "$work/lives.jsonl" "$work/lives.jsonl" >/dev/null 2>&1; then
  echo "a seed merged twice was accepted"; exit 1
fi
echo '{"seed": 1}' >"$work/bad.jsonl"
set +e
"$merge" "$work/bad.jsonl" 2>"$work/error"
status=$?
set -e
[[ $status -eq 2 ]] && grep -q "not a soak line" "$work/error" || { cat "$work/error"; exit 1; }
echo "campaign of 6 seeds in 3 shards merged"
