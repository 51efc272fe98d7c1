"""Turns the benchmark's logs into bench/RESULTS.md (Markdown on stdout)."""
import os
import platform
import re
import subprocess
import sys

from bench_logs import median, parse_counts, parse_phases, parse_time

logs, runs, world = sys.argv[1], int(sys.argv[2]), sys.argv[3]
VARIANTS = [
    ("v2", "schema 2 bake, first"),
    ("v2-again", "schema 2 re-bake, same world"),
    ("v2-next", "schema 2 re-bake, next revision"),
    ("v1", "schema 1 bake, first"),
    ("floor", "floor program"),
]
BAKES = [name for name, _ in VARIANTS if name != "floor"]


results = {}
for name, _ in VARIANTS:
    times = [parse_time(f"{logs}/{name}.{n}.time") for n in range(1, runs + 1)]
    phases = [parse_phases(f"{logs}/{name}.{n}.err") for n in range(1, runs + 1)]
    results[name] = {
        "time": {k: median([t[k] for t in times]) for k in times[0]},
        "walls": [t["wall"] for t in times],
        "phases": {k: median([p.get(k, 0.0) for p in phases]) for k in phases[0]},
        "counts": parse_counts(f"{logs}/{name}.1.err"),
    }

container_bytes = sum(os.path.getsize(os.path.join(world, f)) for f in os.listdir(world)
                      if f.endswith(".dat"))
resource_bytes = 0
for line in open(f"{logs}/v2.1.err", errors="replace"):
    m = re.search(r"bundle: (\d+) entries, (\d+) bytes", line)
    if m:
        entries, resource_bytes = int(m.group(1)), int(m.group(2))


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


floor_wall = results["floor"]["time"]["wall"]
print("# Benchmark results\n")
print("Produced by `bench/run`: Release build, the sample world and its next revision")
print(f"generated once and reused, every variant run {runs} time(s) on a warm page cache,")
print("interleaved; medians shown.\n")
print("## Machine\n")
cpu = sh("lscpu | sed -n 's/^Model name: *//p'")
memory = sh("free -g | awk '/Mem:/ {print $2}'")
print(f"- CPU: {cpu}, {os.cpu_count()} cores")
print(f"- Memory: {memory} GiB")
print(f"- Kernel: {platform.release()}; file system of the output: {sh('stat -f -c %T bench')}")
print(f"- World: `{world}`, {container_bytes / 1e9:.2f} GB of DAT containers, "
      f"{entries} resources, {resource_bytes / 1e9:.2f} GB of resource bytes\n")
print("## Whole runs\n")
print("| variant | wall s (runs) | user s | sys s | peak RSS MB | wall / floor |")
print("|---|---|---|---|---|---|")
for name, label in VARIANTS:
    t = results[name]["time"]
    runs_text = ", ".join(f"{w:.2f}" for w in results[name]["walls"])
    print(f"| {label} | {t['wall']:.2f} ({runs_text}) | {t['user']:.2f} | {t['sys']:.2f} | "
          f"{t['rss_mb']:.0f} | {t['wall'] / floor_wall:.2f} |")
print("\n## Phases of the bakes (median seconds, from `MOSAICOR_LOG=info`)\n")
for name in BAKES:
    phases = results[name]["phases"]
    print(f"- {dict(VARIANTS)[name]}: " + ", ".join(f"{k} {v:.2f}" for k, v in phases.items()))
print("\n## Files written and left unchanged (first run of each variant)\n")
for name in BAKES:
    counts = results[name]["counts"]
    if counts:
        print(f"- {dict(VARIANTS)[name]}: " + ", ".join(
            f"{k} {w} written / {u} unchanged" for k, (w, u) in counts.items()))

v2 = results["v2"]
assembly = v2["phases"].get("bundle assembly", float("nan"))
rss_budget = 1.1 * resource_bytes / 2**20 + 64
print("\n## Targets\n")
print("| target | measured | goal | met |")
print("|---|---|---|---|")


def target(label, value, goal, met):
    print(f"| {label} | {value} | {goal} | {'yes' if met else 'no'} |")


for name, goal in (("v2", 1.05), ("v2-again", 0.25), ("v2-next", 0.30)):
    ratio = results[name]["time"]["wall"] / floor_wall
    target(f"{dict(VARIANTS)[name]}: wall / floor", f"{ratio:.2f}", f"<= {goal}", ratio <= goal)
rss = v2["time"]["rss_mb"]
target("schema 2 bake peak RSS", f"{rss:.0f} MiB",
       f"<= {rss_budget:.0f} MiB (1.1 x resources + 64 MiB)", rss <= rss_budget)
rate = resource_bytes / 1e6 / assembly if assembly else float("nan")
target("bundle assembly rate, first bake", f"{rate:.0f} MB/s", ">= 1000 MB/s", rate >= 1000)
for name in ("v2-again", "v2-next"):
    seconds = results[name]["phases"].get("bundle assembly", float("nan"))
    rate = resource_bytes / 1e6 / seconds if seconds else float("nan")
    target(f"bundle assembly rate, {dict(VARIANTS)[name]}", f"{rate:.0f} MB/s", ">= 1000 MB/s",
           rate >= 1000)
fresh = []
for n in range(1, runs + 1):
    m = re.search(r"in ([0-9.]+) s", open(f"{logs}/fresh-memory.{n}.out").read())
    if m:
        fresh.append(float(m.group(1)))
fresh_seconds = median(fresh)
print(f"\nThe machine itself, on the same preparation as the first bakes, took {fresh_seconds:.2f} s "
      f"({', '.join(f'{s:.2f}' for s in fresh)}) to supply {resource_bytes / 1e9:.2f} GB of "
      f"fresh memory to two threads that only wrote it ({resource_bytes / 1e6 / fresh_seconds:.0f} "
      "MB/s, `mosaicor-fresh-memory`): no assembly that holds the bundle in memory can be faster "
      "on this machine.")
cpu = sum(results["v2"]["time"][k] for k in ("user", "sys"))
print(f"\nThe first schema 2 bake used {cpu:.1f} s of processor time (user + system) "
      f"against {results['floor']['time']['user'] + results['floor']['time']['sys']:.1f} s "
      "for the floor.")

notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
if os.path.exists(notes):
    print()
    print(open(notes).read().rstrip())

# Sections measured by hand, and everything from the schema 3 section on
# (bench/schema3, bench/speed and their notes): kept as they are.
results_md = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")
if os.path.exists(results_md):
    kept = open(results_md).read()
    at = kept.find("\n## Schema 3")
    for section in re.split(r"\n(?=## )", kept[:at] if at >= 0 else kept):
        if section.startswith("## ") and "measured by hand" in section.splitlines()[0]:
            print()
            print(section.rstrip())
    if at >= 0:
        print()
        print(kept[at + 1:].rstrip())
