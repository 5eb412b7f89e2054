#!/usr/bin/env python3
"""Turns results.tsv of run-peers.sh into results.md (a Markdown table) and
results.png (one bar chart per scenario, servers side by side).

    report.py RESULTS.tsv OUTPUT_DIR
"""
import csv
import sys
from collections import OrderedDict

ORDER = ["upload-big", "download-big", "download-big-aligned", "curl-upload-big", "curl-download-big",
         "small-files-64k", "small-files-256k", "small-files-1m", "login-rate", "many-devices-p99", "many-devices-cpu", "many-devices-memory",
         "idle-500", "idle-10000"]
LOWER_IS_BETTER = {"idle-500", "idle-10000", "many-devices-p99", "many-devices-cpu", "many-devices-memory"}
US = "zendro"


def load(path):
    rows = OrderedDict()
    servers = []
    raw = {}
    with open(path) as source:
        for server, scenario, value, unit, p50, p99, errors in csv.reader(source, delimiter="\t"):
            if server in ("raw", "raw-store"):
                raw[server] = (float(value), unit, int(errors))
                continue
            if server not in servers:
                servers.append(server)
            rows.setdefault(scenario, {}).setdefault(server, []).append({
                "value": float(value), "unit": unit, "p50": p50, "p99": p99, "errors": int(errors)})
    return {scenario: {server: median_run(runs) for server, runs in by_server.items()}
            for scenario, by_server in rows.items()}, servers, raw


def median_run(runs):
    """The run with the median value (its latencies with it), errors summed
    over all runs. A server measured in rounds has one row per round."""
    ordered = sorted(runs, key=lambda run: run["value"])
    middle = dict(ordered[(len(ordered) - 1) // 2])
    middle["errors"] = sum(run["errors"] for run in runs)
    return middle


def cell(entry, scenario):
    if entry is None:
        return "n/a"
    text = f"{entry['value']:,.0f}" if entry["value"] >= 100 else f"{entry['value']:,.1f}"
    if entry["p50"] not in ("-", "-1.00"):
        text += f" ({entry['p50']}/{entry['p99']} ms)"
    if entry["errors"]:
        text += f" **{entry['errors']} err**"
    return text


def best_peer(results, scenario, servers):
    peers = [(s, results[s]) for s in servers if s != US and s in results and results[s]["value"] > 0]
    if scenario.startswith("many-devices"):
        # Only the peers that served every device.
        peers = [(s, r) for s, r in peers if r["errors"] == 0]
    if not peers:
        return None, None
    pick = min if scenario in LOWER_IS_BETTER else max
    return pick(peers, key=lambda item: item[1]["value"])


def lead(ours, best, scenario):
    """Greater than 1 when we lead, for either direction of better."""
    if ours is None or best is None or ours["value"] <= 0:
        return None
    if scenario in LOWER_IS_BETTER:
        return best["value"] / ours["value"]
    return ours["value"] / best["value"]


def table(rows, servers, raw):
    lines = []
    header = ["scenario", "unit"] + servers + ["best peer", "zendro / best peer"]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for scenario in [s for s in ORDER if s in rows] + [s for s in rows if s not in ORDER]:
        results = rows[scenario]
        unit = next(iter(results.values()))["unit"]
        name, best = best_peer(results, scenario, servers)
        ratio = lead(results.get(US), best, scenario)
        ratio_text = "n/a" if ratio is None else f"{ratio:.2f}x"
        if scenario in LOWER_IS_BETTER and ratio is not None:
            ratio_text += " (lower is better; peer / zendro)"
        lines.append("| " + " | ".join(
            [scenario, unit] + [cell(results.get(s), scenario) for s in servers] +
            [name or "n/a", ratio_text]) + " |")
    if "raw" in raw:
        value, unit, errors = raw["raw"]
        lines.append("")
        lines.append(f"raw loopback TCP (generator to an in-process sink): {value:,.0f} {unit}, {errors} errors.")
    if "raw-store" in raw:
        value, unit, errors = raw["raw-store"]
        lines.append(f"raw loopback TCP into a new file on tmpfs (the sink writes what it receives): "
                     f"{value:,.0f} {unit}, {errors} errors.")
    lines.append("")
    lines.append("Values are medians of the runs; (p50/p99 ms) per file or per login; errors summed over the runs.")
    return "\n".join(lines) + "\n"


def chart(rows, servers, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    scenarios = [s for s in ORDER if s in rows]
    columns = 4
    lines = (len(scenarios) + columns - 1) // columns
    figure, axes = plt.subplots(lines, columns, figsize=(4 * columns, 3.4 * lines), squeeze=False)
    for index, scenario in enumerate(scenarios):
        axis = axes[index // columns][index % columns]
        results = rows[scenario]
        names = [s for s in servers if s in results]
        values = [results[s]["value"] for s in names]
        colours = ["#d62728" if s == US else "#7f7f7f" for s in names]
        axis.bar(range(len(names)), values, color=colours)
        axis.set_xticks(range(len(names)))
        axis.set_xticklabels(names, rotation=30, ha="right", fontsize=8)
        unit = results[names[0]]["unit"] if names else ""
        better = "lower is better" if scenario in LOWER_IS_BETTER else "higher is better"
        axis.set_title(f"{scenario}\n{unit}, {better}", fontsize=9)
        axis.tick_params(axis="y", labelsize=8)
    for index in range(len(scenarios), lines * columns):
        axes[index // columns][index % columns].axis("off")
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def main():
    rows, servers, raw = load(sys.argv[1])
    out = sys.argv[2]
    text = table(rows, servers, raw)
    with open(f"{out}/results.md", "w") as target:
        target.write(text)
    print(text)
    chart(rows, servers, f"{out}/results.png")


if __name__ == "__main__":
    main()
