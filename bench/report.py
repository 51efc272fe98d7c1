"""Turns the benchmark's logs into bench/RESULTS.md (Markdown on stdout)."""
import os
import platform
import re
import statistics
import subprocess
import sys

logs, runs, world = sys.argv[1], int(sys.argv[2]), sys.argv[3]
VARIANTS = [("v2", "schema 2 bake"), ("v1", "schema 1 bake"), ("floor", "floor program")]


def parse_time(path):
    text = open(path).read()

    def field(name):
        return re.search(re.escape(name) + r": (.*)", text).group(1).strip()

    wall = field("Elapsed (wall clock) time (h:mm:ss or m:ss)")
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    return {
        "wall": seconds,
        "user": float(field("User time (seconds)")),
        "sys": float(field("System time (seconds)")),
        "rss_mb": int(field("Maximum resident set size (kbytes)")) / 1024,
    }


def parse_phases(path):
    phases = {}
    for line in open(path, errors="replace"):
        m = re.search(r"phase (.+?): ([0-9.]+)s", line)
        if m:
            phases[m.group(1)] = float(m.group(2))
    return phases


def median(values):
    return statistics.median(values) if values else float("nan")


results = {}
for name, _ in VARIANTS:
    times = [parse_time(f"{logs}/{name}.{n}.time") for n in range(1, runs + 1)]
    phases = [parse_phases(f"{logs}/{name}.{n}.err") for n in range(1, runs + 1)]
    results[name] = {
        "time": {k: median([t[k] for t in times]) for k in times[0]},
        "walls": [t["wall"] for t in times],
        "phases": {k: median([p.get(k, 0.0) for p in phases]) for k in phases[0]},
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
print("Produced by `bench/run`: Release build, the sample world generated once and reused,")
print(f"every variant run {runs} times on a warm page cache; medians shown.\n")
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
for name in ("v2", "v1"):
    phases = results[name]["phases"]
    print(f"- {dict(VARIANTS)[name]}: " + ", ".join(f"{k} {v:.2f}" for k, v in phases.items()))

v2 = results["v2"]
assembly = v2["phases"].get("bundle assembly", float("nan"))
rss_budget = 1.3 * resource_bytes / 2**20 + 100
print("\n## Targets\n")
print("| target | measured | goal | met |")
print("|---|---|---|---|")
ratio = v2["time"]["wall"] / floor_wall
print(f"| schema 2 wall / floor | {ratio:.2f} | <= 1.3 | {'yes' if ratio <= 1.3 else 'no'} |")
print(f"| schema 2 peak RSS | {v2['time']['rss_mb']:.0f} MB | <= {rss_budget:.0f} MB "
      f"(1.3 x resources + 100 MB) | {'yes' if v2['time']['rss_mb'] <= rss_budget else 'no'} |")
rate = resource_bytes / 1e6 / assembly if assembly else float("nan")
print(f"| bundle assembly rate | {rate:.0f} MB/s | >= 500 MB/s | {'yes' if rate >= 500 else 'no'} |")

notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
if os.path.exists(notes):
    print()
    print(open(notes).read().rstrip())
