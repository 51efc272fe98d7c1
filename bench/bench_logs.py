"""Reads the logs a benchmark run leaves: /usr/bin/time -v, and the bake's info lines."""
import re
import statistics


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


def parse_counts(path):
    """The written/unchanged counts each output phase logs."""
    counts = {}
    for line in open(path, errors="replace"):
        m = re.search(r"\] (\w[\w ]*?): (\d+) written, (\d+) unchanged", line)
        if m:
            counts[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return counts


def median(values):
    return statistics.median(values) if values else float("nan")
