"""Prints the table of scripts/bench from Google Benchmark's JSON output:
each figure of ours beside its reference from the same run, and the ratio
(for times ours / reference, lower is better; for rates ours / reference,
higher is better)."""

import json
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        runs[re.sub(r"/(iterations|min_time|repeats):[^/]*|/(manual_time|real_time)", "", b["name"])] = b
    return runs


def ms(b):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def rate(b):
    return b.get("bytes_per_second", 0) / 1e6


def main():
    runs = load(sys.argv[1])
    rows = []

    def get(name):
        return runs.get(name)

    def row(measure, ours, ref, refname, fmt, kind):
        if ours is None or ref is None:
            rows.append((measure, "n/a", "n/a", refname, ""))
            return
        ratio = ours / ref if ref else float("nan")
        arrow = "(lower is better)" if kind == "time" else "(higher is better)"
        rows.append((measure, fmt(ours), fmt(ref), refname, f"{ratio:.2f}x {arrow}"))

    us = lambda v: f"{v:.1f} µs"
    msf = lambda v: f"{v:.2f} ms"
    mbs = lambda v: f"{v:,.0f} MB/s"
    nsf = lambda v: f"{v * 1e6:.0f} ns"

    u, m = get("BM_HidRoundTripUpdater"), get("BM_HidRoundTripMinimalHost")
    row("HID round trip per data report, 8 MiB package", u and u.get("round_trip_us"), m and m.get("round_trip_us"),
        "minimal host, same bus", us, "time")
    row("host turnaround, answer in -> next report out", u and u.get("turnaround_us"), m and m.get("turnaround_us"),
        "minimal host, same bus", us, "time")
    row("time per report, whole 8 MiB package", u and u.get("per_report_us"), m and m.get("per_report_us"),
        "minimal host, same bus", us, "time")

    s, c = get("BM_SectionReads"), get("BM_SectionMemcpy")
    if s and c:
        mib = s["bytes_per_second"] * ms(s) / 1e3 / (1 << 20)
        row(f"all 11 section reads + checks, 8 MiB package ({ms(s) / mib:.3f} ms per MiB)", ms(s), ms(c),
            "memcpy of the package", msf, "time")
    row("CRC-16 over 256 MiB", rate(get("BM_Crc16")) if get("BM_Crc16") else None,
        rate(get("BM_Crc16ByteTable")) if get("BM_Crc16ByteTable") else None, "byte-table CRC-16", mbs, "rate")
    row("CRC-32 over 256 MiB", rate(get("BM_Crc32")) if get("BM_Crc32") else None,
        rate(get("BM_Crc32Zlib")) if get("BM_Crc32Zlib") else None, "zlib crc32", mbs, "rate")
    row("controller package check, 8 MiB", get("BM_CheckControllerPackage") and ms(get("BM_CheckControllerPackage")),
        get("BM_ReadFileCrc32/0") and ms(get("BM_ReadFileCrc32/0")), "read + zlib crc32 of the file", msf, "time")
    row("display package check, 256 MiB", get("BM_CheckDisplayPackage") and ms(get("BM_CheckDisplayPackage")),
        get("BM_ReadFileCrc32/1") and ms(get("BM_ReadFileCrc32/1")), "read + zlib crc32 of the file", msf, "time")
    row("section data report (1024 bytes)", get("BM_SectionDataReport") and ms(get("BM_SectionDataReport")),
        get("BM_SectionDataMemcpy") and ms(get("BM_SectionDataMemcpy")), "memcpy of 1024 bytes", nsf, "time")
    row("start report (1024 bytes)", get("BM_StartReport") and ms(get("BM_StartReport")),
        get("BM_SectionDataMemcpy") and ms(get("BM_SectionDataMemcpy")), "memcpy of 1024 bytes", nsf, "time")
    row("display package push, 256 MiB over loopback", rate(get("BM_PushSender")) if get("BM_PushSender") else None,
        rate(get("BM_PushWriteLoop")) if get("BM_PushWriteLoop") else None, "blocking write loop, 1 MiB per call",
        mbs, "rate")

    print()
    print("| measure | this program | reference in the same run | reference | ratio |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


main()
