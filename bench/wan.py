"""The rounds of bench/wan.sh, over the path it made: each link set through
wirefilter's management socket, then per build RUNS rounds of every tool in
turn, each run capped in time; a table of medians and ratios at the end.
Every process it starts it ends itself, by its pid."""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

W = Path(os.environ["WORK"])
SRV, CLI, URL, CA = os.environ["SRV"], os.environ["CLI"], os.environ["URL"], os.environ["CA"]
PROGRAM, BEFORE = os.environ["PROGRAM"], os.environ.get("BEFORE_PROGRAM", "")
RUNS, CAP, DEADLINE = int(os.environ["RUNS"]), int(os.environ["RUN_CAP"]), int(os.environ["DEADLINE"])
STATE = Path(os.environ["STATE"])
ACCESS = W / "nginx/access.log"
QUEUE = float(os.environ["QUEUE_MS"]) / 1000

# rate (bytes/s), one-way delay and jitter (ms), loss each way (%)
LINKS = {"p500": (62_500_000, 40, 2, 0.1), "p50": (6_250_000, 75, 3, 1.0), "p100": (12_500_000, 20, 1, 0.0)}


def say(*a):
    print(f"[wan {time.strftime('%H:%M:%S')}]", *a, file=sys.stderr, flush=True)


def ns(n, *cmd):
    return ["ip", "netns", "exec", n, *cmd]


def filter_says(*commands):
    """Each command to wirefilter's console, held to its answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(os.environ["FILTER"])
        s.settimeout(0.3)

        def answer():
            # Up to its status line ("1000 Success", or another code), or
            # what came within the timeout.
            out = b""
            try:
                while not re.search(rb"(^|\n)1\d\d\d ", out):
                    more = s.recv(65536)
                    if not more:
                        break
                    out += more
            except socket.timeout:
                pass
            return out.decode(errors="replace")

        answer()  # its greeting
        for c in commands:
            s.sendall(c.encode() + b"\n")
            got = answer()
            if "1000 Success" not in got:
                raise SystemExit(f"wirefilter refused {c!r}: {got!r}")


def set_link(name):
    rate, delay, jitter, loss = LINKS[name]
    # The bottleneck's queue: QUEUE at the rate, beside what waits out the delay.
    buf = int(rate * ((delay + jitter) / 1000 + QUEUE))
    filter_says(f"bandwidth {rate}", f"delay {delay}+{jitter}", f"loss {loss}", f"chanbufsize {buf}")


def use(build):
    tmp = W / "www.next"
    if tmp.is_symlink():
        tmp.unlink()
    os.symlink(W / f"www-{build}", tmp)
    os.replace(tmp, W / "www")


def peak_kib(pid):
    try:
        m = re.search(r"VmHWM:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text())
        return int(m[1]) if m else None
    except OSError:
        return None


def run(tool, build, size, unpacked):
    use(build)
    d = W / "run" / tool
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    logged = ACCESS.stat().st_size if ACCESS.exists() else 0
    out = open(W / "run" / f"{tool}.log", "w")
    if tool in ("launcher", "before"):
        cmd = ns(CLI, PROGRAM if tool == "launcher" else BEFORE)
    elif tool == "curl":
        cmd = ns(CLI, "curl", "-sS", "--cacert", CA, "-o", "drovle.zip", f"{URL}/linux/drovle.zip")
    else:
        cmd = ns(CLI, "aria2c", "-x8", "-s8", "--ca-certificate", CA, "-d", str(d), "-o", "drovle.zip",
                 "--file-allocation=falloc", "--console-log-level=warn", "--summary-interval=0",
                 "--download-result=hide", "--allow-overwrite=true", f"{URL}/linux/drovle.zip")
    began = time.perf_counter()
    began_epoch = time.time()
    p = subprocess.Popen(cmd, cwd=d, stdout=out, stderr=subprocess.STDOUT)
    (STATE / "tool.pid").write_text(str(p.pid))
    ok, note, peak = True, "", None
    if tool in ("launcher", "before"):
        version = d / ".game_data/version.txt"
        while True:
            try:
                if version.read_text().strip() == "wan":
                    break
            except OSError:
                pass
            peak = peak_kib(p.pid) or peak
            if p.poll() is not None:
                ok, note = False, f"it ended ({p.returncode}) before version.txt"
                break
            if time.perf_counter() - began > CAP:
                ok, note = False, "ended at the cap"
                break
            time.sleep(0.05)
        took = time.perf_counter() - began
        peak = peak_kib(p.pid) or peak
        p.kill()
        p.wait()
        if ok:
            got = sum(f.stat().st_size for f in (d / ".game_data").rglob("*") if f.is_file()) - version.stat().st_size
            if got != unpacked:
                ok, note = False, f"{got} bytes installed of {unpacked}"
    else:
        try:
            rc = p.wait(timeout=CAP)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = "the cap"
        took = time.perf_counter() - began
        f = d / "drovle.zip"
        if rc != 0 or not f.exists() or f.stat().st_size != size:
            ok, note = False, f"ended with {rc}, {f.stat().st_size if f.exists() else 0} of {size} bytes"
    (STATE / "tool.pid").unlink(missing_ok=True)
    time.sleep(0.3)  # nginx logs a request once its answer has gone
    with open(ACCESS, "rb") as f:
        f.seek(logged)
        lines = f.read().decode(errors="replace").splitlines()
    archive = [l.split() for l in lines if ".zip HTTP" in l]
    conns = {f[1] for f in archive}
    requests = len(archive)
    sent = sum(int(f[3]) for f in archive)
    # When the host sent the archive's last byte, from the start: what
    # follows is the launcher's own (the last checks, the commit).
    wire = max((float(f[0]) for f in archive), default=began_epoch) - began_epoch
    shutil.rmtree(d, ignore_errors=True)
    return {"tool": tool, "s": took, "ok": ok, "note": note, "peak_mib": peak / 1024 if peak else None,
            "conns": len(conns), "requests": requests, "sent": sent, "wire": wire}


def main():
    tools = [t for t in os.environ["TOOLS"].split() if t != "before" or BEFORE]
    lines = []
    for link in os.environ["LINKS"].split():
        rate, delay, _, loss = LINKS[link]
        rtt = 2 * delay / 1000
        set_link(link)
        time.sleep(1)
        for build in os.environ["BUILDS"].split():
            zip_path = W / f"www-{build}/linux/drovle.zip"
            size = zip_path.stat().st_size
            unpacked = sum(f.stat().st_size for f in (W / "trees" / build).rglob("*") if f.is_file())
            floor = size / rate
            results = {t: [] for t in tools}
            for r in range(RUNS):
                for t in tools:
                    if time.time() > DEADLINE:
                        say("the budget is spent: no more runs")
                        break
                    res = run(t, build, size, unpacked)
                    results[t].append(res)
                    say(f"{link} {build} {r + 1}/{RUNS} {t:8s} {res['s']:7.1f} s {'ok' if res['ok'] else 'FAILED ' + res['note']}"
                        f" | {res['requests']} requests on {res['conns']} connections, {res['sent'] / size:.3f} of the archive,"
                        f" its last byte sent at {res['wire']:.1f} s"
                        + (f" | peak {res['peak_mib']:.0f} MiB" if res["peak_mib"] else ""))
            med = {t: statistics.median([x["s"] for x in rs if x["ok"]]) for t, rs in results.items()
                   if any(x["ok"] for x in rs)}
            goal_factor = 1.05 if loss == 0 else 1.15
            goal = goal_factor * floor + 15 * rtt
            for t, rs in results.items():
                if t not in med:
                    lines.append(f"| {link} | {build} | {t} | failed: {'; '.join(x['note'] for x in rs)} | | | | | | |")
                    continue
                peaks = [x["peak_mib"] for x in rs if x["peak_mib"]]
                runs_s = ", ".join(f"{x['s']:.1f}" + ("" if x["ok"] else "!") for x in rs)
                vs_aria = f"{med[t] / med['aria2c']:.2f}" if "aria2c" in med else "-"
                within = ("yes" if med[t] <= goal else "no") if t in ("launcher", "before") else ""
                lines.append(f"| {link} | {build} ({size / 2**20:.0f} MiB, floor {floor:.1f} s) | {t} | {med[t]:.1f} ({runs_s}) | "
                             f"{med[t] / floor:.2f} | {vs_aria} | {within} | "
                             f"{statistics.median([x['conns'] for x in rs])} | {max(peaks):.0f} |" if peaks else
                             f"| {link} | {build} ({size / 2**20:.0f} MiB, floor {floor:.1f} s) | {t} | {med[t]:.1f} ({runs_s}) | "
                             f"{med[t] / floor:.2f} | {vs_aria} | {within} | {statistics.median([x['conns'] for x in rs])} | |")
            table = ["| link | build | tool | median s (runs) | x floor | x aria2c | within goal | connections | peak MiB |",
                     "|---|---|---|---|---|---|---|---|---|"] + lines
            (W / "results.md").write_text("\n".join(table) + "\n")
    print((W / "results.md").read_text())


main()
