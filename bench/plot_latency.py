#!/usr/bin/python3
"""Latency over time of the end-to-end runs: one PNG per run's CSV (written by
tolvane-e2e-latency), and with --combined one PNG per scenario with every
receiver of it. The two-relay sync run's CSV (offset_ms) gives the offset
between the relays over time.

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
    """The run's "# key=value" line as a dict, and its rows as dicts."""
    with open(path, newline="") as f:
        first = f.readline()
        if not first.startswith("#"):
            raise ValueError(f"{path}: no '# key=value' line first")
        meta = dict(part.split("=", 1) for part in first[1:].split())
        rows = list(csv.DictReader(f))
    return meta, rows


def column(rows, name):
    """(send_s, value) of the rows that have a value in `name`."""
    pairs = [(float(r["send_s"]), float(r[name])) for r in rows if r.get(name)]
    return [t for t, _ in pairs], [v for _, v in pairs]


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def label(meta):
    if meta["mode"] == "socat|aplay":
        return f"socat|aplay ({meta.get('reference', meta['buffer_ms'])} ms buffer/period)"
    buffer = meta["buffer_ms"]
    return f"{meta['command']} {meta['mode']} ({buffer}{' ms' if number(buffer) else ''})"


def decorate(ax, meta, title, ylabel="latency, send to heard (ms)"):
    if "stall_from_s" in meta:
        ax.axvspan(float(meta["stall_from_s"]), float(meta["stall_end_s"]), color="tab:red",
                   alpha=0.15, label="send stall")
    ax.set_xlim(0, float(meta["window_s"]))
    ax.set_xlabel("send time in the measuring window (s)")
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(loc="best", fontsize="small")


def save(fig, out):
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def plot_one(path, meta, rows):
    fig, ax = plt.subplots(figsize=(10, 4))
    t, lat = column(rows, "latency_ms")
    ax.plot(t, lat, ".-", markersize=3, linewidth=0.8, label="marker latency")
    target_t, target = column(rows, "target_ms")
    if target:
        ax.step(target_t, target, where="post", color="gray", linestyle="--",
                label="the relay's target")
    elif number(meta["buffer_ms"]) is not None:
        ax.axhline(float(meta["buffer_ms"]), color="gray", linestyle="--",
                   label=f"buffer {meta['buffer_ms']} ms")
    ax.set_ylim(bottom=0)
    decorate(ax, meta, f"{meta['scenario']}: {label(meta)}")
    return save(fig, os.path.splitext(path)[0] + ".png")


def plot_offset(path, meta, rows):
    fig, ax = plt.subplots(figsize=(10, 4))
    t, offset = column(rows, "offset_ms")
    ax.plot(t, offset, ".-", markersize=3, linewidth=0.8, label="offset b − a")
    ax.axhline(0, color="gray", linewidth=0.8)
    ppm = meta.get("sink_ppm", "?")
    decorate(ax, meta,
             f"two relays on one bus, sinks ±{ppm} ppm, --adaptive --buffer-ms {meta['buffer_ms']}",
             ylabel="how much later relay b played (ms)")
    return save(fig, os.path.splitext(path)[0] + ".png")


def plot_combined(directory, scenario, runs):
    fig, ax = plt.subplots(figsize=(10, 4))
    buffers = sorted({b for b in (number(meta["buffer_ms"]) for meta, _ in runs) if b is not None})
    for meta, rows in runs:
        t, lat = column(rows, "latency_ms")
        ax.plot(t, lat, ".-", markersize=3, linewidth=0.8, label=label(meta))
    for b in buffers:
        ax.axhline(b, color="gray", linestyle="--", linewidth=0.8)
    ax.set_ylim(bottom=0)
    decorate(ax, runs[0][0], f"{scenario}: every receiver (dashed: the buffers)")
    name = "".join(c if c.isalnum() or c in "+-.@" else "_" for c in scenario)
    return save(fig, os.path.join(directory, f"{name}_combined.png"))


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
        meta, rows = read_run(path)
        if meta["scenario"] == "sync":
            print(plot_offset(path, meta, rows))
            continue
        print(plot_one(path, meta, rows))
        by_scenario[(os.path.dirname(path), meta["scenario"])].append((meta, rows))
    if args.combined:
        for (directory, scenario), runs in by_scenario.items():
            print(plot_combined(directory, scenario, runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
