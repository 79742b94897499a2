"""Every thumbnail of a folder of photos through the running service, over
several keep-alive connections at once, against vipsthumbnail run on the same
files with `ls | xargs -P2 -n 25 vipsthumbnail -s 120`. Prints the wall and CPU
seconds of both, round by round, and the ratio service/reference of the medians.

Called by run.sh; every path comes from the command line.
"""
import argparse
import http.client
import json
import os
import queue
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_cpu(pid):
    """User + system seconds the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request(method, path, body=json.dumps(body) if body is not None else None)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    if resp.status != 200:
        sys.exit(f"{method} {path}: {resp.status} {data[:200]!r}")
    return json.loads(data) if data else None


def ours(port, pid, folder, connections):
    """Adds the folder, then times fetching every thumbnail; removes the images again."""
    files = request(port, "POST", "/include", {"paths": [folder]})["files"]
    ids = [f["id"] for f in files]
    work = queue.Queue()
    for i in ids:
        work.put(i)
    failures = []

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        while True:
            try:
                image_id = work.get_nowait()
            except queue.Empty:
                break
            conn.request("GET", f"/image/{image_id}/thumbnail")
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or not body.startswith(b"\x89PNG"):
                failures.append((image_id, resp.status))
        conn.close()

    cpu0 = process_cpu(pid)
    t0 = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    cpu = process_cpu(pid) - cpu0
    request(port, "POST", "/remove", {"ids": ids})
    if failures:
        sys.exit(f"thumbnail requests failed: {failures[:5]}")
    return elapsed, cpu, len(ids)


def reference(folder, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    before = os.times()
    t0 = time.monotonic()
    subprocess.run(["sh", "-c", f"ls | xargs -P2 -n 25 vipsthumbnail -s 120 -o '{out}/%s.png'"],
                   cwd=folder, check=True)
    elapsed = time.monotonic() - t0
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return elapsed, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kerno", required=True)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=6)
    args = ap.parse_args()
    folder = os.path.abspath(args.data)
    names = sorted(os.listdir(folder))
    for n in names:  # both sides start from the page cache
        with open(os.path.join(folder, n), "rb") as f:
            while f.read(1 << 20):
                pass

    work = tempfile.mkdtemp(prefix="kerno-batch-")
    port = free_port()
    log = open(os.path.join(work, "kerno.log"), "w")
    service = subprocess.Popen([args.kerno, "-port", str(port), "-cacheDir", os.path.join(work, "cache"),
                                "-binDir", args.bin_dir], stdout=log, stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            try:
                request(port, "GET", "/info")
                break
            except OSError:
                time.sleep(0.1)
        print(f"{len(names)} files in {folder}, {args.connections} connections, {args.rounds} rounds")
        print(f"{'round':>5} {'ours_s':>8} {'ours_cpu':>9} {'vips_s':>8} {'vips_cpu':>9}")
        ours_wall, ours_cpu, vips_wall, vips_cpu = [], [], [], []
        for r in range(args.rounds):
            # Alternate the order so that neither side always runs second.
            if r % 2:
                vw, vc = reference(folder, os.path.join(work, "vips"))
                ow, oc, count = ours(port, service.pid, folder, args.connections)
            else:
                ow, oc, count = ours(port, service.pid, folder, args.connections)
                vw, vc = reference(folder, os.path.join(work, "vips"))
            ours_wall.append(ow), ours_cpu.append(oc), vips_wall.append(vw), vips_cpu.append(vc)
            print(f"{r + 1:>5} {ow:>8.2f} {oc:>9.2f} {vw:>8.2f} {vc:>9.2f}")
        ow, oc = statistics.median(ours_wall), statistics.median(ours_cpu)
        vw, vc = statistics.median(vips_wall), statistics.median(vips_cpu)
        print(f"median {ow:>7.2f} {oc:>9.2f} {vw:>8.2f} {vc:>9.2f}")
        print(f"ratio ours/vips: wall {ow / vw:.2f} (target <= 0.45), cpu {oc / vc:.2f}")
    finally:
        service.terminate()
        service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
