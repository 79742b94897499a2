"""Compresses the same photo-like PNGs through the running service and with the
PNG recipe's programs run directly, and prints the wall and CPU times of both
and their ratio service/direct.

Called by run.sh; every path comes from the command line.
"""
import argparse
import collections
import http.client
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# elapsed and cpu in seconds; others: mean number of cores busy with anything
# but this run meanwhile (other people's work, and this script itself).
Run = collections.namedtuple("Run", "elapsed cpu others ok size")

DONE_MARKS = ("[task] compress >>> ", "[task] compress !!! ")

# One image of the direct run: quantise in place (status 99 is not a failure,
# as in the service's recipe), then recompress in place with the program chosen
# from the original's chunks.
DIRECT_SCRIPT = r'''
pngquant "$2" --output="$2" --quality=10-98 -f
s=$?
if [ "$s" -ne 0 ] && [ "$s" -ne 99 ]; then echo "pngquant $2: status $s" >&2; exit 1; fi
exec "$1" -z -3 "$2" >/dev/null
'''


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def has_colour_chunk(path):
    """True when the PNG carries sRGB, gAMA or iCCP: the recipe then takes advdef."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    while pos + 12 <= len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        if data[pos + 4:pos + 8] in (b"sRGB", b"gAMA", b"iCCP"):
            return True
        pos += length + 12
    return False


TICK = os.sysconf("SC_CLK_TCK")


def busy_seconds():
    """CPU time that the whole machine has spent busy so far, all cores added up."""
    with open("/proc/stat") as f:
        user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, f.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) / TICK


def process_cpu_seconds(pid):
    """User and system time of a process and of the children it has waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICK


def children_cpu_seconds():
    t = os.times()
    return t.children_user + t.children_system


def tool_env(args):
    """The environment of both runs, and so of every program they start."""
    env = dict(os.environ)
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    return env


def fresh_copy(originals, dest):
    shutil.copytree(originals, dest)
    # Nothing dirty left from the copy, so neither run pays for the other's write-back.
    os.sync()


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError("%s answered %d: %r" % (path, resp.status, data))
        return json.loads(data)
    finally:
        conn.close()


def run_service(args, originals, work, count):
    images = os.path.join(work, "images")
    cache = os.path.join(work, "cache")
    fresh_copy(originals, images)
    port = free_port()
    log_path = os.path.join(work, "stdout.log")
    with open(log_path, "wb") as out, open(os.path.join(work, "stderr.log"), "wb") as err:
        env = tool_env(args)
        env.pop("kerno_debug", None)
        proc = subprocess.Popen([args.kerno, "-port", str(port), "-binDir", args.bin_dir, "-cacheDir", cache],
                                stdout=out, stderr=err, env=env)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("kerno did not start listening")
                time.sleep(0.02)
        files = post(port, "/include", {"paths": [images]})["files"]
        if len(files) != count:
            raise RuntimeError("/include registered %d images, expected %d" % (len(files), count))
        ids = [f["id"] for f in files]

        cpu0 = process_cpu_seconds(proc.pid)
        busy0 = busy_seconds()
        t0 = time.monotonic()
        post(port, "/compress", {"ids": ids, "option": {}})
        done = ok = 0
        pending = b""
        deadline = t0 + args.timeout
        with open(log_path, "rb") as log:
            while done < count:
                chunk = log.read()
                if not chunk:
                    if time.monotonic() > deadline:
                        raise RuntimeError("only %d of %d compressions ended" % (done, count))
                    time.sleep(0.002)
                    continue
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    text = line.decode("utf-8", "replace")
                    if DONE_MARKS[0] in text:
                        done += 1
                        ok += 1
                    elif DONE_MARKS[1] in text:
                        done += 1
        elapsed = time.monotonic() - t0
        cpu = process_cpu_seconds(proc.pid) - cpu0
        others = busy_seconds() - busy0 - cpu
    finally:
        proc.kill()
        proc.wait()
    return Run(elapsed, cpu, others / elapsed, ok, folder_bytes(images))


def run_direct(args, originals, work, count, recompressor):
    images = os.path.join(work, "images")
    fresh_copy(originals, images)
    items = []
    for name in sorted(os.listdir(images)):
        items += [recompressor[name], os.path.join(images, name)]
    cpu0 = children_cpu_seconds()
    busy0 = busy_seconds()
    t0 = time.monotonic()
    proc = subprocess.run(["xargs", "-d", "\n", "-P", str(args.jobs), "-n", "2", "sh", "-c", DIRECT_SCRIPT, "sh"],
                          input="\n".join(items) + "\n", text=True, stderr=subprocess.PIPE, env=tool_env(args))
    elapsed = time.monotonic() - t0
    cpu = children_cpu_seconds() - cpu0
    others = busy_seconds() - busy0 - cpu
    if proc.returncode not in (0, 123):
        raise RuntimeError("xargs ended with %d: %s" % (proc.returncode, proc.stderr))
    # Counted as the service counts a success: a result smaller than the image.
    ok = sum(os.path.getsize(os.path.join(images, n)) < os.path.getsize(os.path.join(originals, n))
             for n in os.listdir(images))
    return Run(elapsed, cpu, others / elapsed, ok, folder_bytes(images))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--kerno", required=True)
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--make-pngs", required=True)
    p.add_argument("--count", type=int, default=50)
    p.add_argument("--size", default="800x600")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 1) - 1) + 1)
    p.add_argument("--tmp", default=None, help="folder for images and cache (default: the system's temp folder)")
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="set in the environment of the service and of the direct run alike, e.g. OMP_NUM_THREADS=1")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    args.kerno = os.path.abspath(args.kerno)
    args.bin_dir = os.path.abspath(args.bin_dir)

    root = tempfile.mkdtemp(prefix="kerno-compress-bench-", dir=args.tmp)
    try:
        originals = os.path.join(root, "originals")
        os.mkdir(originals)
        w, h = args.size.split("x")
        subprocess.run([args.make_pngs, originals, str(args.count), w, h], check=True)
        recompressor = {n: ("advdef" if has_colour_chunk(os.path.join(originals, n)) else "advpng")
                        for n in os.listdir(originals)}
        total_in = folder_bytes(originals)
        print("%d PNGs of %s, %.1f MB in all (%d for advdef, %d for advpng); %d in parallel; work folder %s%s"
              % (args.count, args.size, total_in / 1e6, list(recompressor.values()).count("advdef"),
                 list(recompressor.values()).count("advpng"), args.jobs, root,
                 "; environment " + " ".join(args.env) if args.env else ""), flush=True)
        print("%-6s %-8s %9s %9s %7s %4s %12s" % ("round", "run", "seconds", "cpu s", "others", "ok", "bytes after"),
              flush=True)

        runs = {"service": [], "direct": []}
        ratios = []
        for r in range(1, args.rounds + 1):
            # Alternate the order so that a drift in the machine's load hits both runs alike.
            order = ("service", "direct") if r % 2 else ("direct", "service")
            got = {}
            for kind in order:
                work = os.path.join(root, "%s-%d" % (kind, r))
                os.mkdir(work)
                if kind == "service":
                    got[kind] = run_service(args, originals, work, args.count)
                else:
                    got[kind] = run_direct(args, originals, work, args.count, recompressor)
                run = got[kind]
                runs[kind].append(run)
                print("%-6d %-8s %9.3f %9.3f %7.2f %4d %12d" % (r, kind, run.elapsed, run.cpu, run.others, run.ok,
                                                               run.size), flush=True)
                shutil.rmtree(work, ignore_errors=True)
            ratios.append(got["service"].elapsed / got["direct"].elapsed)

        def med(kind, field):
            return statistics.median(getattr(run, field) for run in runs[kind])

        svc, direct = med("service", "elapsed"), med("direct", "elapsed")
        print("median wall: service %.3f s, direct %.3f s, ratio service/direct %.3f (median of per-round ratios %.3f)"
              % (svc, direct, svc / direct, statistics.median(ratios)))
        svc, direct = med("service", "cpu"), med("direct", "cpu")
        print("median cpu:  service %.3f s, direct %.3f s, ratio service/direct %.3f" % (svc, direct, svc / direct))
    finally:
        if args.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
