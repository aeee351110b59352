#!/usr/bin/python3
"""Driver of bench/mailing_list.sh: posts one message to a list and times its copies.

list_watch.py run PORT LIST SENDER LOCAL_DIRS SUFFIX SINK_DIR REMOTE_PREFIX REMOTE_DOMAIN
              REMOTE_COUNT ROOTS TAG SIZE QUIET_S
  LOCAL_DIRS is a template with "{n}" (0..count-1 of the local members, given by the
  template's count after a colon: "DIR/l{n}/new:5000"); a local copy counts once a file
  whose name ends in SUFFIX ("" = any name not starting with ".") appears there. A remote
  copy counts once smtp-sink closes a dump file in SINK_DIR; each "X-Rcpt-Args:" line of
  it is one recipient, REMOTE_PREFIX{n}@REMOTE_DOMAIN expected once each. ROOTS are the
  server's process ids (comma-separated): their whole trees' CPU time and memory are
  measured. The clock starts when the "250" after DATA has been read and stops at the last
  copy; the run ends when all are there or QUIET_S seconds pass without a new one.
  Folders that do not exist yet (the first post creates them) are polled every 0.5 s
  instead of watched: such a run warms the servers up and its times are coarse.
Prints one JSON object.
"""
import collections, ctypes, json, os, re, select, smtplib, struct, sys, time

from proc_stats import tree_cpu

IN_CREATE, IN_MOVED_TO, IN_CLOSE_WRITE, IN_Q_OVERFLOW = 0x100, 0x80, 0x8, 0x4000
RCPT = re.compile(rb"^X-Rcpt-Args: <([^>]*)>", re.M)


def tree_pids(roots):
    kids = collections.defaultdict(list)
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try: s = open(f"/proc/{d}/stat").read()
        except OSError: continue
        kids[int(s[s.rindex(")") + 2:].split()[1])].append(int(d))
    out, todo = [], list(roots)
    while todo:
        p = todo.pop(); out.append(p); todo += kids.get(p, [])
    return out


def memory_kb(roots):
    """(summed RSS, summed PSS) of the process trees under ROOTS, in kB."""
    rss = pss = 0
    for pid in tree_pids(roots):
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Rss:"): rss += int(line.split()[1])
                elif line.startswith("Pss:"): pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def post(port, list_addr, sender, tag, size):
    head = (f"From: <{sender}>\r\nTo: <{list_addr}>\r\nSubject: list bench {tag}\r\n"
            f"Message-ID: <list-bench.{tag}.{time.time_ns()}@outside.example>\r\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n")
    line = "x" * 76 + "\r\n"
    body = (head + line * max(1, (size - len(head)) // len(line))).encode()
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.outside.example", timeout=60) as s:
        s.sendmail(sender, [list_addr], body)   # returns once the reply to the end of DATA is read
        t250 = time.monotonic()
    return t250


class Copies:
    """Local copies by folder and remote recipients, with the time of the last one."""
    def __init__(self, dirs, suffix, sink_dir, remote_prefix, remote_domain, remote_count):
        self.dirs, self.suffix, self.sink_dir = dirs, suffix, sink_dir
        self.expected_remote = {f"{remote_prefix}{n}@{remote_domain}".lower() for n in range(remote_count)}
        self.local = [0] * len(dirs)
        self.remote = collections.Counter()
        self.stray = 0          # sink recipients nobody expected
        self.seen_sink = set(os.listdir(sink_dir))
        self.before = [self.listing(d) for d in dirs]
        self.last = self.last_local = self.last_remote = None
        self.overflow = False

    def listing(self, d):
        try: return {n for n in os.listdir(d) if self.wanted(n)}
        except FileNotFoundError: return set()

    def wanted(self, name):
        return not name.startswith(".") and name.endswith(self.suffix)

    def sink_file(self, name, now):
        if name in self.seen_sink: return
        self.seen_sink.add(name)
        try: data = open(os.path.join(self.sink_dir, name), "rb").read(1 << 20)
        except OSError: return
        for rcpt in RCPT.findall(data.split(b"\n\n", 1)[0]):
            r = rcpt.decode(errors="replace").lower()
            if r in self.expected_remote: self.remote[r] += 1
            else: self.stray += 1
        self.last = self.last_remote = now

    def total(self):
        return sum(1 for c in self.local if c) + len(self.remote)

    def complete(self):
        return all(self.local) and len(self.remote) == len(self.expected_remote)

    def summary(self):
        return dict(local_stored=sum(1 for c in self.local if c), local_missing=sum(1 for c in self.local if c == 0),
                    local_doubled=sum(1 for c in self.local if c > 1),
                    remote_at_sink=len(self.remote), remote_missing=len(self.expected_remote) - len(self.remote),
                    remote_doubled=sum(1 for c in self.remote.values() if c > 1), remote_stray=self.stray,
                    overflow=self.overflow)


def run(port, list_addr, sender, local_spec, suffix, sink_dir, remote_prefix, remote_domain, remote_count,
        roots, tag, size, quiet_s):
    template, count = local_spec.rsplit(":", 1)
    dirs = [template.replace("{n}", str(n)) for n in range(int(count))]
    copies = Copies(dirs, suffix, sink_dir, remote_prefix, remote_domain, remote_count)
    watched = all(os.path.isdir(d) for d in dirs)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    wds = {}
    def watch(path, mask, what):
        wd = libc.inotify_add_watch(fd, path.encode(), mask)
        if wd < 0: raise OSError(ctypes.get_errno(), "inotify on " + path)
        wds[wd] = what
    watch(sink_dir, IN_CLOSE_WRITE, None)
    if watched:
        for i, d in enumerate(dirs): watch(d, IN_CREATE | IN_MOVED_TO, i)
    poller = select.poll(); poller.register(fd, select.POLLIN)

    cpu0 = tree_cpu(roots)
    peak_rss = peak_pss = 0
    t250 = post(port, list_addr, sender, tag, size)
    next_sample = next_scan = t250
    last_progress, done = t250, 0
    while True:
        now = time.monotonic()
        if now >= next_sample:
            rss, pss = memory_kb(roots)
            peak_rss, peak_pss, next_sample = max(peak_rss, rss), max(peak_pss, pss), now + 0.1
        if poller.poll(20):
            buf = os.read(fd, 1 << 20)
            at = time.monotonic()
            off = 0
            while off < len(buf):
                wd, mask, _, ln = struct.unpack_from("iIII", buf, off)
                name = buf[off + 16:off + 16 + ln].rstrip(b"\0").decode()
                off += 16 + ln
                if mask & IN_Q_OVERFLOW: copies.overflow = True; continue
                what = wds.get(wd, "?")
                if what is None: copies.sink_file(name, at)
                elif what != "?" and copies.wanted(name):
                    copies.local[what] += 1; copies.last = copies.last_local = at
        if not watched and now >= next_scan:   # warm-up: the folders appear as copies arrive
            for i, d in enumerate(dirs):
                if not copies.local[i]:
                    new = len(copies.listing(d) - copies.before[i])
                    if new: copies.local[i], copies.last, copies.last_local = new, now, now
            next_scan = now + 0.5
        if copies.total() != done: done, last_progress = copies.total(), now
        if copies.complete(): break
        if now - last_progress > quiet_s: break
    cpu = {k: v - cpu0.get(k, 0) for k, v in tree_cpu(roots).items()}
    top = sorted(((v, k) for k, v in cpu.items() if v >= 0.05), reverse=True)[:6]
    last = copies.last if copies.last is not None else t250
    return dict(watched=watched, copies=copies.total(), expected=len(dirs) + remote_count,
                last_s=last - t250, last_local_s=copies.last_local and copies.last_local - t250,
                last_remote_s=copies.last_remote and copies.last_remote - t250, server_cpu_s=sum(cpu.values()),
                server_cpu_by_name=", ".join(f"{k} {v:.1f}" for v, k in top),
                peak_rss_kb=peak_rss, peak_pss_kb=peak_pss, **copies.summary())


if __name__ == "__main__":
    if len(sys.argv) != 15 or sys.argv[1] != "run": raise SystemExit(__doc__)
    a = sys.argv[2:]
    r = run(int(a[0]), a[1], a[2], a[3], a[4], a[5], a[6], a[7], int(a[8]),
            [int(x) for x in a[9].split(",") if x], a[10], int(a[11]), float(a[12]))
    print(json.dumps(r))
