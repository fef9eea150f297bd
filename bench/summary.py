#!/usr/bin/env python3
"""Prints one table from every Google Benchmark JSON file in a folder.

Besides time per iteration it shows bytes/s and every user counter, so ratio
counters (ours against the raw primitive) read straight off the table.
"""
import json
import pathlib
import sys


def main(folder):
    rows = []
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        try:
            data = json.loads(path.read_text())
        except (OSError, ValueError):
            continue
        skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                "per_family_instance_index", "aggregate_name", "aggregate_unit", "label",
                "bytes_per_second", "items_per_second", "error_occurred", "error_message"}
        for b in data.get("benchmarks", []):
            extra = []
            if "bytes_per_second" in b:
                extra.append("%.1f MiB/s" % (b["bytes_per_second"] / (1 << 20)))
            if "items_per_second" in b:
                extra.append("%.0f items/s" % b["items_per_second"])
            for k, v in b.items():
                if k not in skip and isinstance(v, (int, float)):
                    extra.append("%s=%.4g" % (k, v))
            rows.append((path.stem, b["name"], "%.3f %s" % (b["real_time"], b.get("time_unit", "ns")),
                         ", ".join(extra)))
    for path in sorted(pathlib.Path(folder).glob("*.txt")):
        for line in path.read_text().splitlines():
            rows.append((path.stem, line, "", ""))
    widths = [max([len(r[i]) for r in rows] + [4]) for i in range(3)]
    print("%-*s  %-*s  %*s  %s" % (widths[0], "binary", widths[1], "benchmark", widths[2], "time",
                                   "figures"))
    for r in rows:
        print("%-*s  %-*s  %*s  %s" % (widths[0], r[0], widths[1], r[1], widths[2], r[2], r[3]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/results")
