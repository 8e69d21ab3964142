#!/usr/bin/env python3
"""The road by ranges, timed and weighed against its peers, with the trees
quellvar-publish makes (the manifest naming each archive and its index), in both
modes a studio ships: unsigned, and signed with the studio's key.

  - first installs of many.zip and big.zip, from a host with ranges and
    from one without, against curl | bsdtar -xf - with and without a sync
    after it and against the floor (the wire or the disk, whichever is
    slower), and the peak of disk space taken, each beside the launcher as
    it was before (BEFORE in bench/update_road.sh), round by round;
  - patches (many.zip to many2.zip, bigp.zip to bigp2.zip): the bytes the
    host sent against those of the members that differ plus the index, the
    time against curl -o + bsdtar of the whole next archive, and zsync with
    the old archive as its seed (over plain HTTP: zsync speaks no TLS);
  - a repair (3 files deleted, one byte flipped) of the many.zip build;
  - a big pack patched by its chunks (pack.zip to pack2.zip: 1 MiB changed
    in 1 GiB): the bytes the host sent against the changed chunks plus the
    index, the time on loopback against the launcher fetching the member
    whole and against zsync, the time at 100 Mbit/s (nginx limit_rate)
    against fetching the member whole, and the launcher's peak memory for
    a 100 MiB and a 1 GiB pack;
  - the look at an installed 4,000-file build that every start makes;
  - a download that a publication overtakes a third of the way: the bytes
    the host sent against the archive's size;
  - first installs of many.zip and big.zip over a long path, where each
    connection gets 4 MB/s (nginx limit_rate), from the main host and a
    further one the manifest lists, against one connection's rate
    (PARTS=hosts; not run unless asked: it takes minutes).

Run by bench/update_road.sh (ranges), which builds the programs and starts
nginx; the rest comes from the environment it exports. Each time is the
median of RUNS rounds.
"""
import base64
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

work = Path(os.environ["WORK"])
url = os.environ["URL"]
ca = os.environ["CA"]
programs = {"unsigned": os.environ["PROGRAM"], "signed": os.environ["SIGNED_PROGRAM"]}
# The same programs as the launcher was before (bench/common.sh build_before),
# where the clone has that commit.
befores = {"unsigned": os.environ.get("BEFORE_PROGRAM", ""), "signed": os.environ.get("BEFORE_SIGNED_PROGRAM", "")}
intact_time = os.environ["INTACT_TIME"]
key = Path(os.environ["SIGNING_KEY"])
access_log = Path(os.environ["ACCESS_LOG"])
runs = int(os.environ.get("RUNS", "3"))
top = Path(__file__).resolve().parent.parent
www = work / "www"
out = work / "out"


def med(xs):
    return statistics.median(xs)


def fresh():
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    shutil.copytree(top / "assets", out / "assets")
    os.sync()


def describe(name):
    """The manifest's record of an archive, as the publisher wrote it beside
    the archive (bench/make_archives.py)."""
    return json.loads((www / f"{name}.describe.json").read_text())


def write_bytes(target, data):
    part = target.with_name(target.name + ".part")
    part.write_bytes(data)
    os.replace(part, target)


def sign(body):
    """The studio's signature of body, a line of base64 (openssl signs
    Ed25519 over the raw message, which it reads from a file: it must know
    its length beforehand)."""
    message = work / "message.bin"
    message.write_bytes(body)
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(message)],
                               stdout=subprocess.PIPE, check=True).stdout
    return base64.b64encode(signature) + b"\n"


serial = [int(time.time())]


def serve(name, version, copies=False):
    """Publishes www/name as the current build, signed (the unsigned program
    never asks for the signature)."""
    desc = describe(name)
    # Served under the names every launcher knows: no copies named by
    # content, no further hosts, unless a part of this benchmark adds them.
    if copies:
        for suffix, copy in (("", desc["copy"]), (".index", desc["index"]["copy"])):
            (www / copy).parent.mkdir(parents=True, exist_ok=True)
            (www / copy).unlink(missing_ok=True)
            os.link(www / f"{name}{suffix}", www / copy)
    else:
        desc.pop("copy", None)
        desc.get("index", {}).pop("copy", None)
    for suffix in ("", ".index"):
        target = www / "linux" / f"drovle.zip{suffix}"
        part = target.with_name(target.name + ".part")
        part.unlink(missing_ok=True)
        os.link(www / f"{name}{suffix}", part)
        # Dated now, as a publication's file is: nginx's ETag is the file's
        # time and size, and two archives of one size made together would
        # look alike to it.
        os.utime(part)
        # Renamed in, as the publisher does: a request under way goes on
        # with the file it opened.
        os.replace(part, target)
    serial[0] += 1
    body = (json.dumps({"data": {"version": version, "exe_name": "Drovle.exe", "serial": serial[0],
                                 "archives": {"linux": desc}, "noticias": ["benchmark"]}}) + "\n").encode()
    api = www / "api" / "launcher"
    write_bytes(api / "version.sig", sign(body))
    write_bytes(api / "version", body)


def log_mark():
    return access_log.stat().st_size if access_log.exists() else 0


def bytes_sent(mark, log=None):
    """Body bytes nginx sent of the archive and its index (under the names
    every launcher knows, or their copies named by content) since mark."""
    total = 0
    with open(log or access_log, "rb") as f:
        f.seek(mark)
        for line in f.read().decode(errors="replace").splitlines():
            m = re.search(r'"\S+ (\S+) [^"]*" (\d+) (\d+)', line)
            if m and ("drovle.zip" in m.group(1) or "/by-hash/" in m.group(1)):
                total += int(m.group(3))
    return total


peak_rss = [0]


def launch(program, version, until=None):
    """The real program started in out: seconds until version is recorded (or
    until() holds), and the most disk space taken meanwhile. Waits for the
    commit's last steps before it stops the program, and leaves its peak
    resident memory in peak_rss[0]."""
    version_file = out / ".game_data" / "version.txt"
    done = until or (lambda: version_file.exists() and version_file.read_text() == version)
    free0 = os.statvfs(out).f_bavail * os.statvfs(out).f_frsize
    peak = 0
    t0 = time.perf_counter()
    p = subprocess.Popen([program], cwd=out, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        st = os.statvfs(out)
        peak = max(peak, free0 - st.f_bavail * st.f_frsize)
        try:
            if done():
                break
        except OSError:
            pass
        if p.poll() is not None or time.perf_counter() - t0 > 300:
            sys.exit(f"the launcher did not finish {version}")
        time.sleep(0.001)
    elapsed = time.perf_counter() - t0
    while (out / ".game_data.journal").exists() or (out / ".game_data.staging").exists():
        time.sleep(0.01)
    with open(f"/proc/{p.pid}/status") as status:
        peak_rss[0] = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
    p.kill()
    p.wait()
    return elapsed, peak


def timed(*steps, piped=False, sync=False):
    fresh()
    t0 = time.perf_counter()
    if piped:
        first = subprocess.Popen(steps[0], cwd=out, stdout=subprocess.PIPE)
        second = subprocess.Popen(steps[1], cwd=out, stdin=first.stdout)
        first.stdout.close()
        failed = second.wait() or first.wait()
    else:
        failed = next((c for c in steps if subprocess.run(c, cwd=out).returncode), None)
    if sync:
        os.sync()
    elapsed = time.perf_counter() - t0
    if failed:
        sys.exit(f"failed: {steps}")
    return elapsed


CURL = ["curl", "-s", "--cacert", ca, "--http1.1"]


def first_installs(archives):
    print(f"\nFirst install, median of {runs} runs (s); ratios are the launcher's over the peer's. The"
          " floor is the larger of the wire (curl -o /dev/null) and the disk (bsdtar -xf of the local"
          " archive, then sync)")
    print(f"{'archive':<10} {'host':<10} {'mode':<9} {'launcher':>8} {'| bsdtar && sync':>22}"
          f" {'| bsdtar':>16} {'floor':>16} {'peak space / build':>19} {'before (s)':>18}")
    signed_over = {}
    noranges = www / "linux" / ".noranges"
    for name in archives:
        serve(name, "first")
        unpacked = describe(name)["unpacked"]
        archive = f"{url}/linux/drovle.zip"
        piped = med([timed(CURL + [archive], ["bsdtar", "-xf", "-"], piped=True) for _ in range(runs)])
        synced = med([timed(CURL + [archive], ["bsdtar", "-xf", "-"], piped=True, sync=True)
                      for _ in range(runs)])
        wire = med([timed(CURL + ["-o", "/dev/null", archive]) for _ in range(runs)])
        disk = med([timed(["bsdtar", "-xf", str(www / name)], sync=True) for _ in range(runs)])
        floor = max(wire, disk)
        print(f"{name:<10} floor: wire {wire:.2f} s, disk {disk:.2f} s", flush=True)
        for host in ("ranges", "no ranges"):
            if host == "no ranges":
                noranges.touch()
            try:
                for mode, program in programs.items():
                    # Round by round beside the launcher as it was before,
                    # so that both see the same state of the machine.
                    times, peaks, before = [], [], []
                    for _ in range(runs):
                        fresh()
                        t, peak = launch(program, "first")
                        times.append(t)
                        peaks.append(peak)
                        if befores[mode]:
                            fresh()
                            before.append(launch(befores[mode], "first")[0])
                    lt = med(times)
                    signed_over.setdefault((name, host), {})[mode] = lt
                    was = f" {med(before):8.2f} ({lt / med(before):4.2f}x)" if before else ""
                    print(f"{name:<10} {host:<10} {mode:<9} {lt:8.2f} {synced:8.2f} ({lt / synced:4.2f}x)"
                          f" {piped:8.2f} ({lt / piped:4.2f}x) {floor:8.2f} ({lt / floor:4.2f}x)"
                          f" {max(peaks) / unpacked:18.3f}x{was}", flush=True)
            finally:
                noranges.unlink(missing_ok=True)
    for (name, host), t in signed_over.items():
        print(f"{name:<10} {host:<10} signed over unsigned: {t['signed'] / t['unsigned']:.3f}x")


def members(name):
    describe(name)  # writes the index, once
    index = json.loads((www / f"{name}.index").read_text())
    return {m["name"]: m for m in index["members"]}


def run_nginx(d, log_format, server):
    """nginx in folder d on a free loopback port, with one server block
    (server, given the port): its process, its port and its access log."""
    (d / "tmp").mkdir(parents=True, exist_ok=True)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    (d / "nginx.conf").write_text(f"""daemon off; master_process off; worker_processes 1;
error_log {d}/error.log; pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{ {log_format} access_log {d}/access.log{" c" if log_format else ""}; client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp; uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  default_type application/octet-stream; sendfile on;
  {server(port)} }}
""")
    p = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{d}/error.log", "-p", str(d), "-c", f"{d}/nginx.conf"])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return p, port, d / "access.log"


def limited_nginx(rate):
    """A further host over TLS on the same files, each connection held to
    rate, HTTP/2 off (one request, one connection)."""
    p, port, log = run_nginx(
        work / "nginx-limited",
        "log_format c '$remote_addr - - [$time_local] \"$request\" $status $body_bytes_sent \"-\" \"-\" $connection';",
        lambda port: f"""server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {work}/pki/server.pem;
    ssl_certificate_key {work}/pki/server.key; root {www}; limit_rate {rate}; }}""")
    return p, f"https://127.0.0.1:{port}", log


def connections(log, mark=0):
    """How many connections the archive's requests in log came over."""
    seen = set()
    with open(log, "rb") as f:
        f.seek(mark)
        for line in f.read().decode(errors="replace").splitlines():
            if "drovle.zip" in line:
                seen.add(line.rsplit(" ", 1)[-1])
    return len(seen)


def hosts(archives):
    """First installs over a long path, where one connection gets 4 MB/s
    (nginx limit_rate on each request): the main host and a further one the
    manifest lists, against what one connection moves."""
    print(f"\nTwo hosts, each connection held to 4 MB/s (HTTP/2 off), median of {runs} runs")
    limited = www / "linux" / ".limited"
    limited.touch()
    p, mirror, mirror_log = limited_nginx("4m")
    try:
        for name in archives:
            serve(name, "hosts")
            manifest = www / "api" / "launcher" / "version"
            data = json.loads(manifest.read_text())
            data["data"]["mirrors"] = [mirror]
            write_bytes(manifest, (json.dumps(data) + "\n").encode())
            size = describe(name)["size"]
            # One connection: 64 MiB of the archive at the limit.
            piece = 64 << 20
            one = med([timed(CURL + ["-r", f"0-{piece - 1}", "-o", "/dev/null", f"{url}/linux/drovle.zip"])
                       for _ in range(runs)])
            one_rate = min(piece, size) / one
            times, conns = [], []
            for _ in range(runs):
                fresh()
                main_mark, other_mark = log_mark(), mirror_log.stat().st_size if mirror_log.exists() else 0
                t, _ = launch(programs["unsigned"], "hosts")
                times.append(t)
                conns.append(connections(access_log, main_mark) + connections(mirror_log, other_mark))
            lt = med(times)
            print(f"{name:<10} launcher {lt:7.2f} s, {size / lt / 1e6:6.1f} MB/s over {max(conns)} connections;"
                  f" one connection {one_rate / 1e6:5.1f} MB/s: {size / lt / one_rate:4.2f}x", flush=True)
    finally:
        limited.unlink(missing_ok=True)
        p.terminate()
        p.wait()


def plain_nginx():
    """nginx over plain HTTP on the same files, for zsync."""
    p, port, log = run_nginx(work / "nginx-plain", "",
                             lambda port: f"server {{ listen 127.0.0.1:{port}; root {www}; }}")
    return p, f"http://127.0.0.1:{port}", log


def zsync(old, new, base, log, sync=False):
    control = www / f"{new}.zsync"
    if not control.exists():
        # The archive's address relative to the control file's.
        subprocess.run(["zsyncmake", "-u", new, "-o", str(control), str(www / new)],
                       check=True, capture_output=True)
    times, sent = [], 0
    for _ in range(runs):
        fresh()
        mark = log.stat().st_size if log.exists() else 0
        t0 = time.perf_counter()
        subprocess.run(["zsync", "-q", "-i", str(www / old), "-o", str(out / "next.zip"),
                        f"{base}/{new}.zsync"], cwd=out, check=True, capture_output=True)
        if sync:
            os.sync()
        times.append(time.perf_counter() - t0)
        sent = 0
        with open(log, "rb") as f:
            f.seek(mark)
            for line in f.read().decode(errors="replace").splitlines():
                m = re.search(r'"\S+ (\S+) [^"]*" (\d+) (\d+)', line)
                if m and new in m.group(1):
                    sent += int(m.group(3))
    return med(times), sent


def patches(pairs):
    nginx, base, log = plain_nginx()
    try:
        print(f"\nPatches, median of {runs} runs: the bytes the host sent (archive and index) over the"
              " changed members' compressed bytes plus the index; the time over curl -o + bsdtar of"
              " the whole next archive")
        print(f"{'patch':<22} {'mode':<9} {'sent (B)':>12} {'needed (B)':>12} {'ratio':>6}"
              f" {'launcher (s)':>12} {'whole (s)':>10} {'ratio':>6}")
        for old, new in pairs:
            before, after = members(old), members(new)
            changed = sum(m["csize"] for n, m in after.items()
                          if n not in before or any(before[n][k] != m[k] for k in ("size", "crc", "sha256")))
            needed = changed + describe(new)["index"]["size"]
            archive = f"{url}/linux/drovle.zip"
            serve(new, "whole")
            whole = med([timed(CURL + ["-o", "update.zip", archive], ["bsdtar", "-xf", "update.zip"])
                         for _ in range(runs)])
            for mode, program in programs.items():
                times, sent = [], 0
                for _ in range(runs):
                    fresh()
                    serve(old, "v1")
                    launch(program, "v1")
                    serve(new, "v2")
                    mark = log_mark()
                    t, _ = launch(program, "v2")
                    times.append(t)
                    sent = bytes_sent(mark)
                lt = med(times)
                print(f"{old + ' > ' + new:<22} {mode:<9} {sent:12d} {needed:12d} {sent / needed:6.3f}"
                      f" {lt:12.2f} {whole:10.2f} {lt / whole:6.3f}", flush=True)
            zt, zb = zsync(old, new, base, log)
            print(f"{'':<22} {'zsync':<9} {zb:12d} {needed:12d} {zb / needed:6.3f} {zt:12.2f}"
                  f" {whole:10.2f} {zt / whole:6.3f}", flush=True)
    finally:
        nginx.kill()
        nginx.wait()


def repair(name="many.zip"):
    print(f"\nRepair of the {name} build (3 files deleted, one byte flipped), median of {runs} runs")
    victims = sorted(n for n in members(name) if not n.endswith("/"))[100::1200][:4]
    for mode, program in programs.items():
        times, sent = [], 0
        for _ in range(runs):
            fresh()
            serve(name, "r1")
            launch(program, "r1")
            game = out / ".game_data"
            for v in victims[:3]:
                (game / v).unlink()
            flipped = bytearray((game / victims[3]).read_bytes())
            flipped[0] ^= 1
            (game / victims[3]).write_bytes(bytes(flipped))
            record = out / ".game_data.record"
            stamp = record.stat().st_mtime_ns
            mark = log_mark()
            t, _ = launch(program, "r1", until=lambda: record.stat().st_mtime_ns != stamp)
            times.append(t)
            sent = bytes_sent(mark)
        damaged = sum(members(name)[v]["csize"] for v in victims)
        print(f"  {mode:<9} {med(times):6.2f} s, {sent} bytes sent for {damaged} bytes of damaged members"
              f" and the {describe(name)['index']['size']}-byte index", flush=True)


def slow_line(on):
    """100 Mbit/s a connection while on (nginx's limit_rate)."""
    flag = www / "linux" / ".slow"
    if on:
        flag.touch()
    else:
        flag.unlink(missing_ok=True)


def patch_run(program, old, new, slow=False):
    """The old build installed, then the new one: seconds, bytes the host sent
    and peak memory of the patch."""
    fresh()
    serve(old, "v1")
    launch(program, "v1")
    serve(new, "v2")
    slow_line(slow)
    try:
        mark = log_mark()
        t, _ = launch(program, "v2")
        return t, bytes_sent(mark), peak_rss[0]
    finally:
        slow_line(False)


def chunk_patches(pairs=(("pack100.zip", "pack100b.zip"), ("pack.zip", "pack2.zip"))):
    nginx, base, log = plain_nginx()
    MiB = 1 << 20
    try:
        print(f"\nA big pack patched by its chunks (1 MiB overwritten in its middle), median of {runs}"
              " runs: the bytes the host sent against the bound 1.1 x (changed chunks + index)"
              " + 64 KiB; on loopback, the patch against the launcher fetching the new build whole"
              " and against zsync (old archive as seed, plain HTTP, then sync); peak memory (VmHWM)")
        print(f"{'patch':<26} {'mode':<9} {'sent (B)':>11} {'bound (B)':>11} {'ratio':>6}"
              f" {'patch (s)':>9} {'whole (s)':>9} {'ratio':>6} {'peak MiB':>8} {'whole MiB':>9}"
              f" {'before (s, MiB)':>22}")
        for old, new in pairs:
            before = {c[1] for m in members(old).values() for c in m.get("chunks", [])}
            changed = sum(c[0] for m in members(new).values() for c in m.get("chunks", []) if c[1] not in before)
            bound = 1.1 * (changed + describe(new)["index"]["size"]) + 64 * 1024
            label = f"{old} > {new}"
            for mode, program in programs.items():
                got, was = [], []
                for _ in range(runs):
                    got.append(patch_run(program, old, new))
                    if befores[mode]:
                        was.append(patch_run(befores[mode], old, new))
                whole = []
                for _ in range(runs):
                    fresh()
                    serve(new, "v2")
                    whole.append((launch(program, "v2")[0], peak_rss[0]))
                pt, wt = med([g[0] for g in got]), med([w[0] for w in whole])
                sent = max(g[1] for g in got)
                print(f"{label:<26} {mode:<9} {sent:11d} {bound:11.0f} {sent / bound:6.3f} {pt:9.2f} {wt:9.2f}"
                      f" {pt / wt:6.3f} {max(g[2] for g in got) / MiB:8.1f} {max(w[1] for w in whole) / MiB:9.1f}"
                      + (f" {med([w[0] for w in was]):6.2f} ({pt / med([w[0] for w in was]):4.2f}x),"
                         f" {max(w[2] for w in was) / MiB:5.1f}" if was else "")
                      + ("" if sent <= bound else "  OVER THE BOUND"), flush=True)
            zt, zb = zsync(old, new, base, log, sync=True)
            print(f"{'':<26} {'zsync':<9} {zb:11d} {bound:11.0f} {zb / bound:6.3f} {zt:9.2f} {wt:9.2f}"
                  f" {zt / wt:6.3f}", flush=True)
        # On a 100 Mbit/s line, against one connection fetching the member
        # whole and flushing it, as the launcher does.
        old, new = pairs[-1]
        member = members(new)["game/data.pak"]
        serve(new, "v2")
        slow_line(True)
        try:
            whole = timed(CURL + ["-r", f"{member['data']}-{member['data'] + member['csize'] - 1}", "-o",
                                  "data.pak", f"{url}/linux/drovle.zip"], sync=True)
        finally:
            slow_line(False)
        print(f"\nAt 100 Mbit/s a connection: fetching {new}'s pack whole {whole:.1f} s")
        for mode, program in programs.items():
            t = med([patch_run(program, old, new, slow=True)[0] for _ in range(runs)])
            print(f"  {mode:<9} patch {t:6.2f} s, {t / whole:.3f}x the whole member"
                  + ("" if t <= 0.05 * whole else "  OVER 0.05x"), flush=True)
    finally:
        nginx.kill()
        nginx.wait()


def publication(old="pack100.zip", new="pack100b.zip"):
    """A download that a publication overtakes: the next build (1 MiB of the
    pack changed) published over the same tree a third of the way through,
    each connection held to 4 MB/s; the bytes the host sent against the
    archive's size, by ranges and from a host without them, with copies
    named by content and without."""
    print(f"\nA publication a third of the way through a download ({old}, then {new}), each connection"
          f" at 4 MB/s, median of {runs} runs: the bytes the host sent against the archive's size")
    size = describe(old)["size"]
    limited = www / "linux" / ".limited"
    noranges = www / "linux" / ".noranges"
    limited.touch()
    try:
        for ranged in (True, False):
            for copies in (True, False):
                if not ranged:
                    noranges.touch()
                sent, got = [], set()
                try:
                    for _ in range(runs):
                        fresh()
                        serve(old, "old", copies)
                        # nginx's ETag is the file's time in seconds and its
                        # size: the two builds published at least a second
                        # apart.
                        time.sleep(1.1)
                        mark = log_mark()
                        done = [False]
                        version_file = out / ".game_data" / "version.txt"

                        def arrived():
                            n = 0
                            try:
                                parts = json.loads((out / ".game_data.staging.parts").read_text())
                                n = sum(p[1] for m in parts["members"].values() for p in m["done"])
                            except (OSError, ValueError, KeyError):
                                pass
                            try:
                                n = max(n, (out / "update.zip").stat().st_size)
                            except OSError:
                                pass
                            return n

                        def until():
                            if not done[0] and arrived() >= size // 3:
                                serve(new, "new", copies)
                                done[0] = True
                            return version_file.exists() and version_file.read_text() in ("old", "new")

                        launch(programs["unsigned"], "", until)
                        got.add(version_file.read_text())
                        sent.append(bytes_sent(mark))
                finally:
                    noranges.unlink(missing_ok=True)
                how = ("by ranges" if ranged else "whole") + (", copies named" if copies else ", no copies")
                print(f"  {how:<26} {med(sent) / size:5.2f}x the archive; installed: {', '.join(sorted(got))}",
                      flush=True)
    finally:
        limited.unlink(missing_ok=True)


def start_check(name="many.zip"):
    fresh()
    serve(name, "s1")
    launch(programs["unsigned"], "s1")
    r = subprocess.run([intact_time, "21"], cwd=out, capture_output=True, text=True)
    if r.returncode:
        sys.exit("the installed build is not intact: " + r.stdout + r.stderr)
    f = r.stdout.split()
    print(f"\nThe look at the installed {name} build ({len(members(name))} files) every start makes:"
          f" first {float(f[3]):.1f} ms, median of 21 {float(f[5]):.1f} ms")


def main():
    parts = os.environ.get("PARTS", "first patches repair start chunks publication").split()
    if "first" in parts:
        first_installs(os.environ.get("FIRST", "many.zip big.zip").split())
    if "patches" in parts:
        patches([("many.zip", "many2.zip"), ("bigp.zip", "bigp2.zip")])
    if "repair" in parts:
        repair()
    if "start" in parts:
        start_check()
    if "chunks" in parts:
        chunk_patches()
    if "publication" in parts:
        publication()
    if "hosts" in parts:
        hosts(os.environ.get("FIRST", "many.zip big.zip").split())
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
