#!/usr/bin/env python3
"""The whole update road, timed: the real launcher from its start until the
version is recorded, beside the peers that do the same download and
unpacking, all against the same nginx. Run by bench/update_road.sh, which
sets everything up; arguments come from the environment it exports.

Each figure is the median of RUNS rounds, the tools taken in turn within a
round; each ratio is the launcher's median over that peer's, from this run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

work = Path(os.environ["WORK"])
url = os.environ["URL"]            # HTTP/1.1 nginx, the one the program was built for
url_h2 = os.environ["URL_H2"]      # the same files over HTTP/2
ca = os.environ["CA"]
program = os.environ["PROGRAM"]    # the real launcher, built for URL
harness = os.environ["HARNESS"]    # the launcher's road in one process, with the timer gap
map_time = os.environ["MAP_TIME"]
runs = int(os.environ.get("RUNS", "3"))
top = Path(__file__).resolve().parent.parent
out = work / "out"

PEERS = ["curl -o, bsdtar -xf", "curl | bsdtar -xf -", "requests + zipfile", "curl -o, unzip"]


def fresh():
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    shutil.copytree(top / "assets", out / "assets")
    os.sync()


def timed(*steps, piped=False):
    """Seconds taken by commands run one after another in a fresh output
    folder, or, piped, by two joined by a pipe (no shell in either case)."""
    fresh()
    t0 = time.perf_counter()
    if piped:
        first = subprocess.Popen(steps[0], cwd=out, stdout=subprocess.PIPE)
        second = subprocess.Popen(steps[1], cwd=out, stdin=first.stdout)
        first.stdout.close()
        failed = second.wait() or first.wait()
    else:
        failed = next((c for c in steps if subprocess.run(c, cwd=out).returncode), None)
    elapsed = time.perf_counter() - t0
    if failed:
        sys.exit(f"failed: {steps}")
    return elapsed


def peer(name):
    archive = f"{url}/linux/drovle.zip"
    curl = ["curl", "-s", "--cacert", ca, "--http1.1"]
    fetch = curl + ["-o", "update.zip", archive]
    if name == "curl -o, bsdtar -xf":
        return timed(fetch, ["bsdtar", "-xf", "update.zip"])
    if name == "curl | bsdtar -xf -":
        return timed(curl + [archive], ["bsdtar", "-xf", "-"], piped=True)
    if name == "requests + zipfile":
        return timed([sys.executable, str(top / "bench/requests_zipfile.py"), archive, ca])
    if name == "curl -o, unzip":
        return timed(fetch, ["unzip", "-q", "-o", "update.zip"])
    raise ValueError(name)


def launcher():
    """The real program: start until version.txt holds the new version."""
    fresh()
    version = out / ".game_data" / "version.txt"
    t0 = time.perf_counter()
    p = subprocess.Popen([program], cwd=out, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rss = 0
    while True:
        try:
            if version.read_text() == "bench":
                break
        except OSError:
            pass
        if p.poll() is not None or time.perf_counter() - t0 > 120:
            sys.exit("the launcher did not record the version")
        time.sleep(0.001)
    elapsed = time.perf_counter() - t0
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmHWM:"):
            rss = int(line.split()[1])
    p.kill()
    p.wait()
    return elapsed, rss


def in_process(base):
    """The harness: its road and its longest 10 ms timer gap."""
    fresh()
    r = subprocess.run([harness, base, ca], cwd=out, capture_output=True, text=True)
    f = r.stdout.split()
    if r.returncode or "¡Listo" not in r.stdout:
        sys.exit("harness failed: " + r.stdout + r.stderr)
    return float(f[1]), float(f[3]), float(f[5])


def use(archive):
    target = work / "www/linux/drovle.zip"
    target.unlink(missing_ok=True)
    os.link(work / "www" / archive, target)


def med(xs):
    return statistics.median(xs)


def road_table(archives):
    print(f"\nWhole road, median of {runs} runs (s); in brackets the launcher's time over the peer's")
    head = f"{'archive':<10} {'launcher':>9} " + " ".join(f"{p:>26}" for p in PEERS)
    print(head)
    extra = {}
    for a in archives:
        use(a)
        times = {t: [] for t in ["launcher"] + PEERS}
        rss = []
        gaps = []
        for _ in range(runs):
            t, m = launcher()
            times["launcher"].append(t)
            rss.append(m)
            for p in PEERS:
                times[p].append(peer(p))
            gaps.append(in_process(url))
        lt = med(times["launcher"])
        cells = [f"{med(times[p]):6.2f} ({lt / med(times[p]):4.2f}x)" for p in PEERS]
        print(f"{a:<10} {lt:8.2f}  " + " ".join(f"{c:>26}" for c in cells), flush=True)
        extra[a] = (max(rss), max(g[1] for g in gaps), max(g[2] for g in gaps), med([g[0] for g in gaps]))
    print("\narchive    launcher peak RSS   longest main-thread gap (download / whole road)   in-process road")
    for a, (rss, gd, ga, road) in extra.items():
        print(f"{a:<10} {rss / 1024:12.1f} MB   {gd:12.1f} ms / {ga:6.1f} ms{'':24}{road:6.2f} s")


def protocols(archive):
    use(archive)
    print(f"\nHTTP/1.1 against HTTP/2 on {archive} (median of {runs} runs, s)")
    rows = {"curl --http1.1 -o /dev/null": [], "curl --http2 -o /dev/null": [],
            "launcher road (in process), HTTP/1.1-only server": [],
            "launcher road (in process), HTTP/2 server": []}
    for _ in range(runs):
        for name, cmd in [("curl --http1.1 -o /dev/null", ["curl", "-s", "--cacert", ca, "--http1.1", "-o", "/dev/null",
                                                  f"{url_h2}/linux/drovle.zip"]),
                          ("curl --http2 -o /dev/null", ["curl", "-s", "--cacert", ca, "--http2", "-o", "/dev/null",
                                                          f"{url_h2}/linux/drovle.zip"])]:
            rows[name].append(timed(cmd))
        rows["launcher road (in process), HTTP/1.1-only server"].append(in_process(url)[0])
        rows["launcher road (in process), HTTP/2 server"].append(in_process(url_h2)[0])
    for name, xs in rows.items():
        print(f"  {name:<46} {med(xs):6.2f}")


def window(n=20):
    print(f"\nStart until the window is mapped, {n} runs each, taken in turns (ms, mean ± sd)")
    peers = [("launcher", [program]), ("wish, same layout and picture",
                                       ["wish8.6", str(top / "bench/layout.tcl")])]
    times = {name: [] for name, _ in peers}
    for _ in range(n):
        for name, cmd in peers:
            fresh()
            r = subprocess.run([map_time] + cmd, cwd=out, capture_output=True, text=True)
            if r.returncode:
                sys.exit(f"map_time failed for {name}: {r.stderr}")
            times[name].append(float(r.stdout))
    for name, xs in times.items():
        print(f"  {name:<30} {statistics.mean(xs):6.1f} ± {statistics.stdev(xs):4.1f}")


def main():
    what = sys.argv[1:] or ["road", "http2", "window"]
    if "window" in what:
        window()
    if "road" in what:
        road_table(os.environ.get("ARCHIVES", "small.zip mid.zip many.zip big.zip").split())
    if "http2" in what:
        protocols("big.zip")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
