"""Times POST /include of a big tree against find(1) over the same tree, in one run
(the two interleaved, round by round; medians), and reads the service's VmRSS and
VmHWM once the list is held and listed."""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request


def make_tree(root, files):
    """`files` files in 100-file folders, nine in ten of them images (empty files: include reads no bytes)."""
    if os.path.exists(os.path.join(root, ".done-%d" % files)):
        return
    shutil.rmtree(root, ignore_errors=True)
    exts = [".jpg", ".png", ".JPG", ".gif", ".jpeg", ".png", ".jpg", ".png", ".jpg", ".txt"]
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 10000), "e%03d" % (i // 100 % 100))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "IMG_%06d%s" % (i, exts[i % len(exts)])), "wb") as f:
            f.write(b"x" * (i % 50))
    open(os.path.join(root, ".done-%d" % files), "w").close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                k, v = line.split(":")
                out[k] = int(v.split()[0]) / 1024.0
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kerno", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    make_tree(a.tree, a.files)
    tree = os.path.abspath(a.tree)
    kerno_times, parsed_times, find_times, list_times, mem, count = [], [], [], [], None, 0
    for _ in range(a.rounds):
        subprocess.run(["sync"])
        t = time.perf_counter()
        subprocess.run(["find", tree, "-type", "f", "-printf", "%s\n"], stdout=subprocess.DEVNULL, check=True)
        find_times.append(time.perf_counter() - t)
        cache = tempfile.mkdtemp(prefix="kerno-bench-cache-")
        port = free_port()
        p = subprocess.Popen([a.kerno, "-port", str(port), "-cacheDir", cache], stdout=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/info" % port).read()
                    break
                except OSError:
                    time.sleep(0.05)
            body = json.dumps({"paths": [tree]}).encode()
            t = time.perf_counter()
            req = urllib.request.Request("http://127.0.0.1:%d/include" % port, data=body,
                                         headers={"Content-Type": "application/json"})
            body = urllib.request.urlopen(req).read()
            # Request to last byte, as find is timed to its last line: the
            # client's own parsing of the answer is not the service's time.
            kerno_times.append(time.perf_counter() - t)
            count = len(json.loads(body)["files"])
            parsed_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            urllib.request.urlopen("http://127.0.0.1:%d/images" % port).read()
            list_times.append(time.perf_counter() - t)
            mem = memory(p.pid)
        finally:
            p.kill()
            p.wait()
            shutil.rmtree(cache, ignore_errors=True)
    k, f = statistics.median(kerno_times), statistics.median(find_times)
    print("images listed:            %d" % count)
    print("POST /include (median):   %.0f ms" % (k * 1000))
    print("find -type f -printf %%s:  %.0f ms" % (f * 1000))
    print("ratio:                    %.2f" % (k / f))
    print("with the client's parse:  %.0f ms (ratio %.2f)" % (statistics.median(parsed_times) * 1000,
                                                               statistics.median(parsed_times) / f))
    print("GET /images (median):     %.0f ms" % (statistics.median(list_times) * 1000))
    print("service memory:           VmRSS %.1f MB, VmHWM %.1f MB (%.0f bytes/image of RSS)"
          % (mem["VmRSS"], mem["VmHWM"], mem["VmRSS"] * 1048576 / max(count, 1)))


if __name__ == "__main__":
    main()
