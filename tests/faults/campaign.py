"""Fault campaign: kerno's file calls during one operation, each failed or killed in turn.

For an operation (a compression in place, into another folder, to WebP, or the restore
of one), a recording run attaches strace to the idle service (its threads and the tool
watcher, following every program it starts) just before the request and counts each
file call per tracee. Then, for every call number N of every call that was made, a
fresh service runs the same operation with strace injecting ENOSPC, EIO or SIGKILL at
the N-th such call of each tracee (strace counts per call and per tracee). Afterwards
the service is killed if still alive, a new one starts on the same cache without
strace, includes the same folder and restores whatever is listed compressed, and the
original's bytes must be at the image's name; the user's other files must be intact.
Hidden temporaries of ours (".NAME.kerno-...") left in the user's folders are noted.

Environment: KERNO_BIN and KERNO_TOOLS as for tests/service (default build/kerno,
build/tools).
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))

import images  # noqa: E402
from harness import KERNO_BIN, KERNO_TOOLS, Service  # noqa: E402

# Every call through which kerno or a program it runs touches a file's bytes, names
# or attributes. Only those actually made during an operation are swept.
FILE_CALLS = [
    "open", "openat", "creat", "read", "pread64", "readv", "write", "pwrite64", "writev",
    "fsync", "fdatasync", "sync_file_range", "rename", "renameat", "renameat2", "link", "linkat",
    "unlink", "unlinkat", "fchmod", "fchmodat", "chmod", "fchown", "fchownat", "chown", "lchown",
    "utimensat", "futimesat", "utimes", "mkdir", "mkdirat", "ftruncate", "truncate",
    "copy_file_range", "sendfile", "fallocate",
]
FAULTS = {"ENOSPC": "error=ENOSPC", "EIO": "error=EIO", "KILL": "signal=KILL"}

# What a run may wait for: a fault can swallow the log line that says an operation
# ended, so these bound the wait; they decide nothing about the outcome.
ATTACH_WAIT = 20
OPERATION_WAIT = 15


# LeakSanitizer stops the world with ptrace at exit, which fails under strace: a
# sanitized program (cjpeg-mod) would then end in error after a clean run.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)}


class Operation:
    def __init__(self, name, file_name, make, option, phase):
        self.name, self.file_name, self.make, self.option, self.phase = name, file_name, make, option, phase

    @property
    def label(self):
        return "%s %s" % (self.phase, self.name)


def _png():
    return images.png(160, 120)


def _jpeg():
    return images.jpeg(160, 120)


# The option's "<out>" is the scene's output folder.
SHAPES = [
    ("png in place", "photo.png", _png, {}),
    ("jpeg in place", "photo.jpg", _jpeg, {}),
    ("png into folder", "photo.png", _png, {"outputDir": "<out>"}),
    ("webp in place", "photo.png", _png, {"format": "webp_lossy"}),
]
OPERATIONS = [Operation(n, f, m, o, phase) for phase in ("compress", "restore") for (n, f, m, o) in SHAPES]


class SetupFailed(Exception):
    pass


class Scene:
    """A user's folder with one image and a file of their own, an output folder
    holding a file of theirs, a cache, and the originals kept outside all three."""

    def __init__(self, op, root):
        self.root = root
        self.photos = os.path.join(root, "photos")
        self.out = os.path.join(root, "out")
        self.cache = os.path.join(root, "cache")
        self.kept = os.path.join(root, "originals")
        for d in (self.photos, self.out, self.kept):
            os.makedirs(d)
        self.image = os.path.join(self.photos, op.file_name)
        self.users = {}  # path -> bytes: every file of the user that must survive
        self._put(self.image, op.make())
        self._put(os.path.join(self.photos, "notes.txt"), b"the user's own notes\n")
        self._put(os.path.join(self.out, "keep.png"), images.png(40, 30, seed=7))
        self.option = {k: (self.out if v == "<out>" else v) for k, v in op.option.items()}
        self.original = self.users[self.image]

    def _put(self, path, data):
        for p in (path, os.path.join(self.kept, os.path.basename(os.path.dirname(path)) + "-" + os.path.basename(path))):
            with open(p, "wb") as f:
                f.write(data)
        self.users[path] = data

    def _extra(self):
        return [os.path.join(d, n) for d in (self.photos, self.out) for n in sorted(os.listdir(d))
                if os.path.join(d, n) not in self.users]

    def leftovers(self):
        """Our hidden temporaries (and programs' files derived from them) in the user's folders."""
        return [p for p in self._extra() if os.path.basename(p).startswith(".") and ".kerno-" in p]

    def strays(self):
        """Any other file that was not there before: a result nothing lists any more."""
        return [p for p in self._extra() if p not in self.leftovers()]


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _descendants(pid):
    """Processes whose parent chain leads to pid (the tool watcher, programs running)."""
    parents = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(stat.split("/")[2])] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found += kids
        todo += kids
    return found


def _threads(pid):
    try:
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


class Tracer:
    """strace attached to a running service and everything it has started,
    one output file per tracee (LOGDIR/t.TID)."""

    def __init__(self, pid, calls, logdir, inject=None):
        self.logdir = logdir
        self.err_path = os.path.join(logdir, "strace.err")
        pids = [pid] + _descendants(pid)
        self.kerno_tids = set(_threads(pid))
        self.watcher_tids = {t for p in pids[1:] for t in _threads(p)}
        expected = sum(len(_threads(p)) for p in pids)
        args = ["strace", "-f", "-ff", "-y", "-s", "64", "-o", os.path.join(logdir, "t"),
                "-e", "trace=" + ",".join(list(calls) + ["execve"])]
        if inject:
            call, n, fault = inject
            args += ["-e", "inject=%s:%s:when=%d" % (call, FAULTS[fault], n)]
        for p in pids:
            args += ["-p", str(p)]
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + ATTACH_WAIT
        while time.time() < deadline:
            text = self._stderr()
            # "Process N attached" or "Process N attached with K threads"
            attached = sum(int(k or 1) for k in re.findall(r"attached(?: with (\d+) threads)?", text))
            # A connection's thread may end between the count and the attach.
            if attached >= min(expected, sum(len(_threads(p)) for p in pids)):
                return
            if self.proc.poll() is not None:
                raise SetupFailed("strace could not attach: " + text.strip())
            time.sleep(0.02)
        raise SetupFailed("strace did not attach to all %d threads: %s" % (expected, self._stderr()))

    def _stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def finish(self):
        """Waits for strace to end (it ends when its last tracee has gone)."""
        try:
            self.proc.wait(timeout=OPERATION_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGINT)  # detaches from whatever is left
            self.proc.wait()
        self.err.close()

    def calls(self):
        """{tid: (label, [(call, line), ...])} for every tracee, in each one's order."""
        out = {}
        for path in sorted(glob.glob(os.path.join(self.logdir, "t.*"))):
            tid = int(path.rsplit(".", 1)[1])
            # Threads started during the operation are kerno's too; programs say so by exec.
            label = "watcher" if tid in self.watcher_tids else "kerno"
            seq = []
            with open(path, errors="replace") as f:
                for line in f:
                    m = re.match(r"([a-z0-9_]+)\(", line)
                    if not m:
                        continue
                    if m.group(1) == "execve":
                        prog = re.match(r'execve\("([^"]*)"', line)
                        if prog and " = 0" in line:
                            label = os.path.basename(prog.group(1))
                        continue
                    seq.append((m.group(1), line.rstrip("\n")))
            out[tid] = (label, seq)
        return out

    def injected(self, killed):
        """The calls strace tampered with, as 'label: call(...)'; with `killed`, a tracee's
        last call left unfinished counts as the one the kill came at."""
        hits = []
        for tid, (label, seq) in self.calls().items():
            for i, (call, line) in enumerate(seq):
                if "(INJECTED)" in line:
                    hits.append("%s: %s" % (label, _short(line)))
                elif killed and i == len(seq) - 1 and line.endswith("= ?"):
                    hits.append("%s: %s [killed]" % (label, _short(line)))
        return hits


def _short(line):
    return re.sub(r"\s+", " ", line)[:200]


def _include(svc, folder):
    return svc.post_json("/include", {"paths": [folder]})["files"]


def _listed(svc):
    return {f["path"]: f for f in json.loads(svc.get("/images")[2])["files"]}


def _compressed(svc, path):
    f = _listed(svc).get(path)
    return f is not None and "compressedSize" in f


def _outcome_seen(svc, path):
    log = svc.stdout()
    return "[task] compress >>> %s " % path in log or "[task] compress !!! %s " % path in log


def _wait_compression(svc, path):
    deadline = time.time() + OPERATION_WAIT
    while time.time() < deadline:
        if svc.proc.poll() is not None or _outcome_seen(svc, path):
            return True
        try:
            if _compressed(svc, path):
                return True
        except (OSError, ValueError, AssertionError):
            pass  # a fault in the answer's own calls
        time.sleep(0.05)
    return False


def _kill(svc):
    if svc.proc.poll() is None:
        svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()


class Result:
    def __init__(self, op, call=None, n=None, fault=None):
        self.op, self.call, self.n, self.fault = op, call, n, fault
        self.outcome = "ok"
        self.notes = []
        self.hits = []
        self.leftovers = []
        self.strays = []
        self.trace = None

    @property
    def lost(self):
        return self.outcome == "LOST"


def run(op, workdir, inject=None, record=False, keep=False):
    """One operation, faulted as `inject` = (call, n, fault) says or recorded when `record`;
    then the follow-up on a fresh service and the check. Returns a Result."""
    root = tempfile.mkdtemp(prefix="run-", dir=workdir)
    scene = Scene(op, root)
    result = Result(op, *(inject or (None, None, None)))
    result.root = root
    logdir = os.path.join(root, "strace")
    os.makedirs(logdir)
    svc = Service(cache=scene.cache, env=TRACED_ENV)
    tracer = None
    try:
        _include(svc, scene.photos)
        img = _listed(svc)[scene.image]
        if op.phase == "restore":
            svc.post_json("/compress", {"ids": [img["id"]], "option": scene.option})
            if not _wait_compression(svc, scene.image) or not _compressed(svc, scene.image):
                raise SetupFailed("compression before the restore did not succeed:\n" + svc.stdout())
        # A kept run traces every file call (the injected one is counted alone either way).
        calls = FILE_CALLS if record or keep else [inject[0]]
        tracer = Tracer(svc.proc.pid, calls, logdir, inject)
        if op.phase == "compress":
            try:
                svc.post("/compress", {"ids": [img["id"]], "option": scene.option})
            except OSError as e:
                result.notes.append("compress request: %s" % e)
            if not _wait_compression(svc, scene.image):
                result.notes.append("no outcome within %ds" % OPERATION_WAIT)
        else:
            try:
                status, _, body = svc.post("/restore", {"ids": [img["id"]]}, timeout=OPERATION_WAIT)
                if body != b'{"success":true}':
                    result.notes.append("restore answered %d %s" % (status, body.decode("utf-8", "replace")))
            except OSError as e:
                result.notes.append("restore request: %s" % (e.__class__.__name__))
        if record:
            time.sleep(0.3)  # calls that follow the log line or the answer
        try:
            svc.proc.wait(timeout=0.2 if (inject and inject[2] == "KILL") else 0)
        except subprocess.TimeoutExpired:
            pass
        if svc.proc.poll() is not None:
            result.notes.append("kerno died")
    finally:
        _kill(svc)
        if tracer:
            tracer.finish()
        log1 = svc.stdout()
        svc.stop()
    if tracer:
        result.trace = tracer.calls()
        result.hits = tracer.injected(killed=bool(inject) and inject[2] == "KILL")
    _follow_up(scene, result)
    if result.lost or keep:
        with open(os.path.join(root, "kerno-1.log"), "w") as f:
            f.write(log1)
        result.notes.append("kept in " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return result


def _follow_up(scene, result):
    svc = Service(cache=scene.cache)
    restored = False
    try:
        _include(svc, scene.photos)
        entry = _listed(svc).get(scene.image)
        if entry is None:
            result.notes.append("image not listed after the restart")
        elif "compressedSize" in entry:
            answer = svc.post_json("/restore", {"ids": [entry["id"]]})
            restored = answer.get("success") is True
            if not restored:
                result.notes.append("restore after the restart: %s" % json.dumps(answer))
        result.leftovers = scene.leftovers()
        result.strays = scene.strays()
        log2 = svc.stdout()
    finally:
        svc.stop()
    for path, data in scene.users.items():
        now = _read(path)
        if now == data:
            continue
        result.outcome = "LOST"
        what = "missing" if now is None else "%d other bytes" % len(now)
        if path == scene.image:
            copies = [p for p in glob.glob(os.path.join(scene.cache, "**"), recursive=True)
                      if os.path.isfile(p) and _read(p) == data]
            where = ("; the original's bytes are only in " + ", ".join(os.path.relpath(p, scene.root) for p in copies)
                     if copies else "; no copy of the original anywhere")
            result.notes.append("%s: %s%s" % (os.path.relpath(path, scene.root), what, where))
        else:
            result.notes.append("user's file %s: %s" % (os.path.relpath(path, scene.root), what))
    for line in log2.splitlines():
        if "kept aside" in line or "unused backup" in line or "taken back" in line:
            result.notes.append("restart: " + line.split("] ", 1)[-1][:160])
    if result.outcome == "ok" and restored:
        result.outcome = "original recoverable"


def plan(trace, calls=None, every=1):
    """(call, n) for every `every`-th number n up to the most calls of that kind any one tracee made."""
    most = {}
    for _, (_, seq) in trace.items():
        counts = {}
        for call, _ in seq:
            counts[call] = counts.get(call, 0) + 1
        for call, k in counts.items():
            most[call] = max(most.get(call, 0), k)
    return [(c, n) for c in sorted(most) if calls is None or c in calls for n in range(1, most[c] + 1, every)]


def describe_trace(trace):
    lines = []
    for tid, (label, seq) in sorted(trace.items()):
        counts = {}
        for i, (call, line) in enumerate(seq):
            counts[call] = counts.get(call, 0) + 1
            lines.append("%-14s %-10s #%-3d %s" % (label, call, counts[call], _short(line)))
    return lines


def check_strace():
    """None when strace can attach to a process of ours, else why not (no strace,
    ptrace refused by the container or by Yama)."""
    if shutil.which("strace") is None:
        return "strace is not installed"
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        p = subprocess.Popen(["strace", "-e", "trace=none", "-p", str(sleeper.pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = p.stderr.readline().decode("utf-8", "replace").strip()
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        p.wait()
        p.stderr.close()
    finally:
        sleeper.kill()
        sleeper.wait()
    return None if first.endswith("attached") else "strace cannot attach: " + first


def sweep(ops, faults, select, workdir, out=sys.stdout, keep=False):
    """Records each operation, then runs it once per (call, n) that `select` keeps and per
    fault in `faults` (a list, or a function of the call giving one); prints one table row
    per run. Returns the results."""
    faults_for = faults if callable(faults) else (lambda call: faults)
    results = []
    out.write("%-26s %-10s %4s %-7s %-21s %s\n" % ("operation", "syscall", "N", "fault", "outcome", "details"))
    out.flush()
    for op in ops:
        rec = run(op, workdir, record=True, keep=keep)
        points = select(op, rec.trace)
        out.write("# %s: %d calls recorded, %d runs\n" % (
            op.label, sum(len(s) for _, s in rec.trace.values()), sum(len(faults_for(c)) for c, _ in points)))
        out.flush()
        for call, n in points:
            for fault in faults_for(call):
                try:
                    r = run(op, workdir, inject=(call, n, fault), keep=keep)
                except SetupFailed as e:
                    out.write("%-26s %-10s %4d %-7s %-21s %s\n" % (op.label, call, n, fault, "not run", e))
                    continue
                results.append(r)
                details = r.notes + (["hit " + h for h in r.hits] or ["no call hit"])
                if r.leftovers:
                    details.append("LEFTOVER " + ", ".join(os.path.relpath(p, r.root) for p in r.leftovers))
                if r.strays:
                    details.append("STRAY " + ", ".join(os.path.relpath(p, r.root) for p in r.strays))
                out.write("%-26s %-10s %4d %-7s %-21s %s\n" % (op.label, call, n, fault, r.outcome, " | ".join(details)))
                out.flush()
    return results


def summary(results, out=sys.stdout):
    lost = [r for r in results if r.lost]
    left = [r for r in results if r.leftovers]
    out.write("\n%d runs: %d ok, %d original recoverable, %d LOST; %d left temporaries and %d other files "
              "in the user's folders\n" % (
                  len(results), sum(r.outcome == "ok" for r in results),
                  sum(r.outcome == "original recoverable" for r in results), len(lost), len(left),
                  sum(bool(r.strays) for r in results)))
    return not lost


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ops", default="", help="only operations whose name contains this text")
    ap.add_argument("--faults", default=",".join(FAULTS), help="comma-separated: " + ", ".join(FAULTS))
    ap.add_argument("--calls", default="", help="only these calls (comma-separated)")
    ap.add_argument("--every", type=int, default=1, help="only every k-th call number")
    ap.add_argument("--record", action="store_true", help="print each operation's recorded calls and stop")
    ap.add_argument("--keep", action="store_true", help="keep every run's folder (runs that lose data are kept anyway)")
    args = ap.parse_args(argv)
    reason = check_strace()
    if reason:
        sys.stderr.write(reason + "\n")
        return 2
    ops = [op for op in OPERATIONS if args.ops in op.label]
    calls = set(args.calls.split(",")) if args.calls else None
    workdir = tempfile.mkdtemp(prefix="kerno-faults-")
    sys.stdout.write("kerno %s, tools %s, runs in %s\n" % (KERNO_BIN, KERNO_TOOLS, workdir))
    if args.record:
        for op in ops:
            rec = run(op, workdir, record=True)
            print("## " + op.label)
            print("\n".join(describe_trace(rec.trace)))
        return 0
    results = sweep(ops, args.faults.split(","), lambda op, trace: plan(trace, calls, args.every), workdir,
                    keep=args.keep)
    ok = summary(results)
    if ok and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())


# The steps that decide where an image's bytes are: kerno's own renames, links,
# deletions, flushes and new folders (not the programs' calls, nor reads and writes).
COMMIT_CALLS = {"rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "fsync", "fdatasync",
                "mkdir", "mkdirat"}


def commit_faults(call):
    """A flush that fails (after a rename it already follows) and a kill just before
    each change of a name."""
    return ["EIO"] if call in ("fsync", "fdatasync") else ["KILL"]


def commit_steps(op, trace):
    """Call numbers at which kerno itself made one of COMMIT_CALLS."""
    points = set()
    for _, (label, seq) in trace.items():
        if label != "kerno":
            continue
        counts = {}
        for call, _ in seq:
            counts[call] = counts.get(call, 0) + 1
            if call in COMMIT_CALLS:
                points.add((call, counts[call]))
    return sorted(points)
