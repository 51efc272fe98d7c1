"""Turns bench/schema3's logs into the Markdown of RESULTS.md's schema 3 section (stdout)."""
import os
import re
import sys

from bench_logs import median, parse_phases, parse_time

logs, runs, world = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LABELS = {
    "floor": "floor program",
    "v2": "schema 2 bake, first",
    "v3": "schema 3 bake, first (level 9)",
    "v3-again": "schema 3 re-bake, same world",
    "v3-next": "schema 3 re-bake, next revision",
    "v3-l3": "schema 3 bake, first, level 3",
    "v3-l19": "schema 3 bake, first, level 19",
}


def runs_of(name):
    return [n for n in range(1, runs + 1) if os.path.exists(f"{logs}/{name}.{n}.time")]


def read(path):
    return open(path).read().strip()


results = {}
for name in LABELS:
    ns = runs_of(name)
    times = [parse_time(f"{logs}/{name}.{n}.time") for n in ns]
    results[name] = {
        "time": {k: median([t[k] for t in times]) for k in times[0]},
        "walls": [t["wall"] for t in times],
        "cpus": [t["user"] + t["sys"] for t in times],
        "loads": [read(f"{logs}/{name}.{n}.load").split()[0] for n in ns],
        "phases": parse_phases(f"{logs}/{name}.{ns[0]}.err"),
    }
    packs = [int(read(f"{logs}/{name}.{n}.packbytes")) for n in ns
             if os.path.exists(f"{logs}/{name}.{n}.packbytes")]
    if packs:
        results[name]["packbytes"] = packs[0]

entries = resource_bytes = 0
for line in open(f"{logs}/v2.1.err", errors="replace"):
    m = re.search(r"bundle: (\d+) entries, (\d+) bytes", line)
    if m:
        entries, resource_bytes = int(m.group(1)), int(m.group(2))
shard_bytes = int(read(f"{logs}/v2.shardbytes"))
floor = results["floor"]["time"]["wall"]
floor_cpu = median(results["floor"]["cpus"])

print(f"World: `{world}`, {entries:,} resources, {resource_bytes:,} resource bytes; "
      f"{runs} run(s) of each variant (level 19: one), medians; the load average "
      "(1 minute) just before each run is given, as other work on the machine "
      "stretches wall times but not user + system CPU.\n")
print("| variant | wall s (runs) | user + sys s | load | peak RSS MiB | wall / floor | CPU / floor CPU |")
print("|---|---|---|---|---|---|---|")
for name, label in LABELS.items():
    r = results[name]
    t = r["time"]
    cpu = median(r["cpus"])
    print(f"| {label} | {t['wall']:.1f} ({', '.join(f'{w:.1f}' for w in r['walls'])}) | "
          f"{cpu:.1f} ({t['user']:.1f} + {t['sys']:.1f}) | {', '.join(r['loads'])} | "
          f"{t['rss_mb']:.0f} | {t['wall'] / floor:.2f} | {cpu / floor_cpu:.2f} |")

print("\nPhases (first run, seconds): ")
for name in ("v2", "v3", "v3-again", "v3-next"):
    print(f"- {LABELS[name]}: " + ", ".join(f"{k} {v:.2f}" for k, v in results[name]["phases"].items()))

print("\nCompression level (fresh output each; pack bytes include headers and indexes):\n")
print("| level | wall s | user + sys s | load | pack bytes | vs schema 2 shard bytes |")
print("|---|---|---|---|---|---|")
for name, level in (("v3-l3", "3"), ("v3", "9 (default)"), ("v3-l19", "19")):
    r = results[name]
    print(f"| {level} | {r['time']['wall']:.1f} | {median(r['cpus']):.1f} | {', '.join(r['loads'])} | "
          f"{r['packbytes']:,} | {r['packbytes'] / shard_bytes:.3f} |")
print(f"\nSchema 2 shard bytes (distinct contents, one file each): {shard_bytes:,}.")


def files(path):
    return set(open(path).read().splitlines())


before, after = files(f"{logs}/v3-again.1.files"), files(f"{logs}/v3-next.1.files")
added = sorted(line.split(" ")[0] for line in after - before)
removed_names = {line.split(" ")[0] for line in before} - {line.split(" ")[0] for line in after}
upload = len(before)
print(f"\nObjects: a full upload of the schema 3 tree is {upload:,} files. The revision re-bake "
      f"wrote {len(added)} new or rewritten files ({', '.join(added)}) and left "
      f"{len(removed_names)} of the earlier files out of the tree.")

rss_budget = 1.2 * resource_bytes / 2**20 + 64
rss = max(results[n]["time"]["rss_mb"] for n in ("v3", "v3-again", "v3-next", "v3-l3", "v3-l19"))
besides_manifest = len([a for a in added if a != "manifest.json"])
print("\n| target | measured | goal | met |")
print("|---|---|---|---|")


def target(label, value, goal, met):
    print(f"| {label} | {value} | {goal} | {'yes' if met else 'no'} |")


for name, goal in (("v3", 0.35), ("v3-again", 0.10)):
    ratio = results[name]["time"]["wall"] / floor
    cpu_ratio = median(results[name]["cpus"]) / floor_cpu
    target(f"{LABELS[name]}: wall / floor (CPU / floor CPU)", f"{ratio:.2f} ({cpu_ratio:.2f})",
           f"<= {goal}", ratio <= goal)
target("objects a revision adds besides the manifest", str(besides_manifest), "<= 10",
       besides_manifest <= 10)
target("objects in a full upload", f"{upload:,}", "<= 1,000", upload <= 1000)
target("schema 3 peak RSS (any bake)", f"{rss:.0f} MiB",
       f"<= {rss_budget:.0f} MiB (1.2 x resources + 64 MiB)", rss <= rss_budget)

print("\n### Session\n")
print(f"Load average before the session: {read(f'{logs}/session.load')}.\n")
print(read(f"{logs}/session.md"))
