#!/usr/bin/python3
"""Latency over time of the end-to-end runs: one PNG per run's CSV (written by
tolvane-e2e-latency), and with --combined one PNG per scenario and buffer with
every mode of it.

    bench/plot_latency.py [--combined] DIR        # the runs listed in DIR/runs.txt
    bench/plot_latency.py [--combined] FILE.csv ...
"""
import argparse
import collections
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402


def read_run(path):
    """The run's "# key=value" line as a dict, and its (send_s, latency_ms) lists."""
    with open(path, newline="") as f:
        first = f.readline()
        if not first.startswith("#"):
            raise ValueError(f"{path}: no '# key=value' line first")
        meta = dict(part.split("=", 1) for part in first[1:].split())
        rows = list(csv.DictReader(f))
    return meta, [float(r["send_s"]) for r in rows], [float(r["latency_ms"]) for r in rows]


def label(meta):
    if meta["mode"] == "socat|aplay":
        return f"socat|aplay ({meta['buffer_ms']} ms buffer)"
    return f"{meta['command']} {meta['mode']} ({meta['buffer_ms']} ms buffer)"


def decorate(ax, meta, title):
    if "stall_from_s" in meta:
        ax.axvspan(float(meta["stall_from_s"]), float(meta["stall_end_s"]), color="tab:red",
                   alpha=0.15, label="send stall")
    ax.set_xlim(0, float(meta["window_s"]))
    ax.set_xlabel("send time in the measuring window (s)")
    ax.set_ylabel("latency, send to heard (ms)")
    ax.set_ylim(bottom=0)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(loc="best", fontsize="small")


def plot_one(path, meta, t, lat):
    fig, ax = plt.subplots(figsize=(10, 4))
    ax.plot(t, lat, ".-", markersize=3, linewidth=0.8, label="marker latency")
    ax.axhline(float(meta["buffer_ms"]), color="gray", linestyle="--",
               label=f"buffer {meta['buffer_ms']} ms")
    decorate(ax, meta, f"{meta['scenario']}: {label(meta)}")
    fig.tight_layout()
    out = os.path.splitext(path)[0] + ".png"
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def plot_combined(directory, scenario, runs):
    fig, ax = plt.subplots(figsize=(10, 4))
    buffers = sorted({float(meta["buffer_ms"]) for meta, _, _ in runs})
    for meta, t, lat in runs:
        ax.plot(t, lat, ".-", markersize=3, linewidth=0.8, label=label(meta))
    for b in buffers:
        ax.axhline(b, color="gray", linestyle="--", linewidth=0.8)
    decorate(ax, runs[0][0], f"{scenario}: every mode (dashed: the buffers)")
    fig.tight_layout()
    name = "".join(c if c.isalnum() or c in "+-.@" else "_" for c in scenario)
    out = os.path.join(directory, f"{name}_combined.png")
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--combined", action="store_true",
                        help="also one PNG per scenario with every run of it")
    parser.add_argument("paths", nargs="+", help="a results directory, or CSV files")
    args = parser.parse_args()

    files = []
    for p in args.paths:
        if os.path.isdir(p):
            with open(os.path.join(p, "runs.txt")) as f:
                files += [os.path.join(p, line.strip()) for line in f if line.strip()]
        else:
            files.append(p)
    by_scenario = collections.defaultdict(list)
    for path in files:
        meta, t, lat = read_run(path)
        print(plot_one(path, meta, t, lat))
        by_scenario[(os.path.dirname(path), meta["scenario"])].append((meta, t, lat))
    if args.combined:
        for (directory, scenario), runs in by_scenario.items():
            print(plot_combined(directory, scenario, runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
