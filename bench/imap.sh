#!/usr/bin/env bash
# IMAP4 on loopback: four commands on one folder of N messages (default 10,000, 2 KB to
# 64 KB each), each once right after a server restart with a cold page cache and then
# three times warm, for each of these in one run, serving the same message set:
#   ours      build/bin/FerrymailSvr in a fresh program folder with the domain example.test
#             and the account u@example.test, IMAP4 only on a loopback port (no STARTTLS;
#             SMTP, POP3 and remote administration off; the implicit-TLS listener moved to
#             a free loopback port). The Inbox is filled through the server's own delivery:
#             each message, with `X-Sender` and `X-Rcpt-To` envelope lines on top, is
#             written to temp/ and renamed into pickup/ as NAME.eml (docs/delivery.md), NAME
#             shaped like the server's own queue names (see drop() below); the fill ends
#             when all N are .eml files in data/example.test/user/u/mbx/Inbox/.
#             Stored files begin with the server's X-Mime-Parser line, so RFC822.SIZE and
#             BODY[] are a little more than the original message.
#   dovecot   a private Dovecot (`dovecot -c CONF`, its own base_dir, nothing under
#             /etc/dovecot read), IMAP only on a loopback port, passwd-file passdb, static
#             userdb, mail_location = maildir:DIR/%u, the same messages (without the
#             envelope lines) put straight into the Maildir's cur/ with S= and W= in their
#             names. Defaults otherwise (mail_fsync = optimized, no full-text search).
# The message set is built once, seeded (same seed, same bytes): sizes log-uniform between
# MIN and MAX (defaults 2 KB and 64 KB: about 18 KB on average), plain RFC 5322 text with
# CRLF line ends, every Subject distinct. 1 % of the subjects (picked by the seed) contain
# "xylophone" in one of three spellings of case, so the search has hits; another 1 % carry
# the word only in a Keywords field and in the body, where SUBJECT must not find it.
#
# Before anything is timed, one session logs in, selects INBOX and runs the FETCH of
# ENVELOPEs and the SEARCH once: the folder has been read by a client before, as a real
# mailbox has, and both servers have built their folder indexes (Dovecot's
# dovecot.index.cache then holds the envelope and subject fields). Its times are shown as "first use" and not in the table;
# it also maps every UID to its message (by Message-ID) for checking the SEARCH answers.
# Then, per command, for one server at a time:
#   first   stop the server, `sync; echo 3 > /proc/sys/vm/drop_caches`, start it again;
#           one session logs in (LOGIN), selects INBOX (not timed) and runs the command once.
#   warm    the same command three more times in that session, right after; the median.
# A command is timed from sending it to reading its tagged OK, the whole response read
# and checked by a Python driver on a raw socket that follows literals ({n}):
#   FETCH 1:* (FLAGS UID RFC822.SIZE ENVELOPE)   N untagged FETCH responses, each with a
#                                                 UID, a size and an envelope whose
#                                                 Message-ID names a distinct message
#   FETCH 1:1000 BODY.PEEK[]                      1,000 literals, each a whole message
#                                                 (found by its Message-ID, its size
#                                                 compared with the original's), no \Seen set
#   UID SEARCH SUBJECT xylophone                  exactly the UIDs of the messages whose
#                                                 subjects have the word
#   STORE 1:* +FLAGS (\Seen)                      N untagged FETCH responses with \Seen
# A STORE that finds \Seen already set changes nothing and costs neither server a write,
# so every timed STORE starts from a folder with no \Seen flag: an untimed
# `STORE 1:* -FLAGS.SILENT (\Seen)` clears them before it (for the first run in a session
# of its own before the restart, for the warm ones in the same session right before each).
# Its time is shown apart. Each timed STORE therefore really changes N flags: ours rewrites
# the flag digits in each message file and syncs it, Dovecot renames each Maildir file.
# Then (IMAP_BENCH_LARGE_SESSIONS, default 20; 0 skips it) one message of
# IMAP_BENCH_LARGE_SIZE bytes (default 50 MB, plain text lines) is APPENDed to the folder,
# the server is restarted cold, and that many sessions
# fetch it at once (FETCH * BODY.PEEK[], each literal read as it comes): time, MB/s and the
# peak resident size (FerrymailSvr: above what it held before, per session; Dovecot: each
# session's imap process).
# Reported per command and server: seconds, messages/s (MB/s of literal bytes for
# BODY.PEEK), the server's CPU time user + sys over the command (bench/proc_stats.py; ours:
# the process; Dovecot: master and all its children), the driver's own CPU time, and the
# peak resident size during the command (VmHWM, reset through /proc/PID/clear_refs before
# it) of FerrymailSvr and of Dovecot's imap process.
#
#   bench/imap.sh                           (run as root; needs dovecot-imapd, python3)
#   env: IMAP_BENCH_MESSAGES (10000), IMAP_BENCH_MIN_SIZE (2048), IMAP_BENCH_MAX_SIZE
#        (65536), IMAP_BENCH_SEED (1), IMAP_BENCH_TARGETS ("ours dovecot"),
#        IMAP_BENCH_OPS ("fetch body search store"), FERRYMAIL_BIN_DIR (build/bin),
#        FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/dovecot /usr/bin/doveconf /usr/lib/dovecot/imap /usr/lib/dovecot/imap-login /usr/bin/python3
bench_binaries
count="${IMAP_BENCH_MESSAGES:-10000}"
min_size="${IMAP_BENCH_MIN_SIZE:-2048}"
max_size="${IMAP_BENCH_MAX_SIZE:-65536}"
seed="${IMAP_BENCH_SEED:-1}"
targets="${IMAP_BENCH_TARGETS:-ours dovecot}"
[ "$min_size" -ge 1024 ] && [ "$max_size" -ge "$min_size" ] && [ "$count" -ge 100 ] && [ "$count" -le 99999 ] || {
  echo "need IMAP_BENCH_MIN_SIZE >= 1024, MAX_SIZE >= MIN_SIZE and 100 <= MESSAGES <= 99999" >&2; exit 1; }
warm_runs=3
large_sessions="${IMAP_BENCH_LARGE_SESSIONS:-20}"
large_size="${IMAP_BENCH_LARGE_SIZE:-52428800}"
ops="${IMAP_BENCH_OPS:-fetch body search store}"
py=/usr/bin/python3
domain=example.test
user=u@$domain
pass=Bench-pass1

bench_workdir imap-bench

# --- the driver: message set, pickup fill, IMAP sessions and their checks ------------------
cat > "$work/drive.py" <<'EOF'
import json, math, os, random, re, resource, socket, statistics, sys, time

import message_set
from message_set import drop, maildir
from proc_stats import tree_cpu

def gen(setdir, count, lo, hi, seed):
    """COUNT messages into SETDIR/NNNNN.eml, sizes log-uniform in [LO, HI]; set.json beside."""
    rng = random.Random(seed)
    vocabulary = [w for w in message_set.words(rng) if "xylophone" not in w]
    pool = message_set.BodyPool(rng, lambda: "" if rng.random() < 0.05 else message_set.text(rng, vocabulary, rng.randint(20, 78)))
    share = max(1, round(count / 100))
    hits = set(rng.sample(range(count), share))
    decoys = set(rng.sample(sorted(set(range(count)) - hits), share))
    os.makedirs(setdir, exist_ok=True)
    sizes = []
    for n in range(count):
        size = message_set.log_uniform_size(rng, lo, hi)
        topic = f"{rng.choice(vocabulary)} {rng.choice(vocabulary)}"
        if n in hits:
            word = rng.choice(("xylophone", "Xylophone", "XYLOPHONE"))
            topic = rng.choice((f"{word} {topic}", f"{topic} {word}", f"{topic}-{word}s"))
        head = (f'From: "Sender {n % 97}" <s{n % 97}@example.org>\r\nTo: <u@example.test>\r\n'
                f"Subject: imap bench message {n} of {count}: notes on {topic}\r\n"
                f"Date: Sun, 13 Dec 2026 {n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d} +0000\r\n"
                f"Message-ID: <bench.{n}@example.org>\r\n"
                + ("Keywords: xylophone\r\n" if n in decoys else "")
                + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                + ("A word about the xylophone.\r\n" if n in decoys else "")).encode()
        message_set.write_message(setdir, n, pool.message(head, size))
        sizes.append(size)
    message_set.save_set(setdir, sizes=sizes, hits=sorted(hits))
    print(f"message set: {count} messages, {sum(sizes) / 1e6:.0f} MB, mean {statistics.mean(sizes) / 1024:.1f} KB, "
          f"median {statistics.median(sizes) / 1024:.1f} KB, {min(sizes)}..{max(sizes)} bytes; "
          f"{len(hits)} subjects with \"xylophone\", {len(decoys)} with it only in Keywords and body (seed {seed})")

LITERAL = re.compile(rb"\{(\d+)\+?\}$")

class Imap:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf, self.pos, self.tags, self.received = bytearray(), 0, 0, 0
    def fill(self):
        if self.pos > (4 << 20): del self.buf[:self.pos]; self.pos = 0
        d = self.s.recv(1 << 20)
        if not d: raise EOFError("connection closed by the server")
        self.buf += d; self.received += len(d)
    def segment(self):
        seen = 0   # bytes after pos already searched (relative: fill may move the buffer)
        while True:
            i = self.buf.find(b"\r\n", self.pos + seen)
            if i >= 0:
                seg = bytes(self.buf[self.pos:i]); self.pos = i + 2; return seg
            seen = max(0, len(self.buf) - self.pos - 1)
            self.fill()
    def literal(self, n, keep):
        """Reads a literal of N bytes as it comes (never all of it held at once); its first KEEP."""
        head = bytearray()
        while n > 0:
            if self.pos >= len(self.buf): self.fill()
            take = min(n, len(self.buf) - self.pos)
            if len(head) < keep: head += self.buf[self.pos:self.pos + min(take, keep - len(head))]
            self.pos += take; n -= take
        return bytes(head)
    def response(self, keep):
        """One whole response: its text (each literal left as its {n}) and (size, first KEEP
        bytes) of each literal in it."""
        seg = self.segment()
        parts, lits = [seg], []
        while True:
            m = LITERAL.search(seg)
            if not m: break
            n = int(m.group(1))
            lits.append((n, self.literal(n, keep)))
            seg = self.segment()
            parts.append(seg)
        return (seg if len(parts) == 1 else b"".join(parts)), lits
    def command(self, text, handle=None, keep=0):
        """Sends TEXT and reads up to its tagged reply, which it returns (without the tag);
        every untagged response goes to HANDLE."""
        self.tags += 1
        tag = b"b%d " % self.tags
        self.s.sendall(tag + text.encode() + b"\r\n")
        while True:
            line, lits = self.response(keep)
            if line.startswith(tag): return line[len(tag):]
            if handle: handle(line, lits)

def login(port, password):
    c = Imap(port)
    greeting, _ = c.response(0)
    if not greeting.startswith(b"* OK"): raise RuntimeError(f"greeting: {greeting[:100]!r}")
    r = c.command(f'LOGIN "u@example.test" "{password}"')
    if not r.startswith(b"OK"): raise RuntimeError(f"LOGIN: {r[:100]!r}")
    exists = []
    def on_select(line, lits):
        m = re.match(rb"\* (\d+) EXISTS", line)
        if m: exists.append(int(m.group(1)))
    t0 = time.monotonic()
    r = c.command("SELECT INBOX", on_select)
    t1 = time.monotonic()
    if not r.startswith(b"OK"): raise RuntimeError(f"SELECT: {r[:100]!r}")
    return c, (exists[-1] if exists else None), t1 - t0

FETCH = re.compile(rb"\* (\d+) FETCH \(")
UID = re.compile(rb"[( ]UID (\d+)")
SIZE = re.compile(rb"RFC822\.SIZE (\d+)")
BENCH_ID = re.compile(rb"<bench\.(\d+)@example\.org>")
MSGID = re.compile(rb"(?:^|\r\n)Message-ID: <bench\.(\d+)@example\.org>", re.I)
FLAGS = re.compile(rb"FLAGS \(([^)]*)\)")

class Check:
    """Reads the untagged responses of one command and says what was wrong with them."""
    def __init__(self, op, count, sizes, hits, uidmap):
        self.op, self.count, self.sizes, self.hits, self.uidmap = op, count, sizes, hits, uidmap
        self.fetches, self.seqs, self.other, self.ids, self.uids = 0, set(), [], {}, {}
        self.no_uid = self.no_size = self.no_envelope = self.no_id = self.flagged = self.seen = 0
        self.literals, self.literal_bytes, self.extra, self.found = 0, 0, [], None
    def handle(self, line, lits):
        m = FETCH.match(line)
        if self.op == "search" and line.startswith(b"* SEARCH"):
            self.found = [int(x) for x in line[8:].split()]
            return
        if not m:
            if len(self.other) < 5: self.other.append(line[:120].decode(errors="replace"))
            else: self.other.append(None)
            return
        self.fetches += 1
        self.seqs.add(int(m.group(1)))
        if self.op == "fetch":
            u, s = UID.search(line), SIZE.search(line)
            if not u: self.no_uid += 1
            if not s: self.no_size += 1
            if b"ENVELOPE (" not in line: self.no_envelope += 1
            i = BENCH_ID.search(line) or next((x for x in (BENCH_ID.search(h) for _, h in lits) if x), None)
            if not i: self.no_id += 1
            elif u:
                self.uids[int(u.group(1))] = int(i.group(1))
                if s and int(i.group(1)) < len(self.sizes): self.extra.append(int(s.group(1)) - self.sizes[int(i.group(1))])
        elif self.op == "body":
            self.literals += len(lits)
            for n, head in lits:
                self.literal_bytes += n
                i = MSGID.search(head)
                if not i or int(i.group(1)) >= len(self.sizes): self.no_id += 1; continue
                self.ids[int(i.group(1))] = self.ids.get(int(i.group(1)), 0) + 1
                self.extra.append(n - self.sizes[int(i.group(1))])
            if b"FLAGS" in line: self.flagged += 1
        elif self.op in ("store", "unseen"):
            f = FLAGS.search(line)
            if f and b"\\seen" in f.group(1).lower(): self.seen += 1
    def result(self):
        p, r = [], {}
        other = [o for o in self.other if o]
        if len(self.other): p.append(f"{len(self.other)} other untagged responses, e.g. {other[:3]}")
        if self.op == "fetch":
            if self.fetches != self.count or len(self.seqs) != self.count:
                p.append(f"{self.fetches} FETCH responses for {len(self.seqs)} numbers, expected {self.count}")
            for n, what in ((self.no_uid, "UID"), (self.no_size, "RFC822.SIZE"), (self.no_envelope, "ENVELOPE"),
                            (self.no_id, "a bench Message-ID in the envelope")):
                if n: p.append(f"{n} FETCH responses without {what}")
            if len(set(self.uids.values())) != len(self.uids): p.append("two UIDs name the same message")
            r["size_extra"] = [min(self.extra), max(self.extra)] if self.extra else None
        elif self.op == "body":
            want = min(1000, self.count)
            if self.fetches != want or len(self.seqs) != want or self.literals != want:
                p.append(f"{self.fetches} FETCH responses, {len(self.seqs)} numbers, {self.literals} literals; expected {want}")
            if self.no_id: p.append(f"{self.no_id} literals without a bench Message-ID")
            twice = sum(1 for v in self.ids.values() if v > 1)
            if twice: p.append(f"{twice} messages sent twice")
            if self.flagged: p.append(f"{self.flagged} FETCH responses with FLAGS (BODY.PEEK must not set \\Seen)")
            r["literal_bytes"] = self.literal_bytes
            r["size_extra"] = [min(self.extra), max(self.extra)] if self.extra else None
        elif self.op == "search":
            if self.found is None: p.append("no * SEARCH response")
            else:
                r["hits"] = len(self.found)
                if len(self.found) != len(self.hits):
                    p.append(f"{len(self.found)} UIDs found, {len(self.hits)} subjects have the word")
                if self.uidmap:
                    want = {u for u, n in self.uidmap.items() if n in self.hits}
                    got = set(self.found)
                    if got != want:
                        p.append(f"{len(want - got)} hits missing (UIDs {sorted(want - got)[:5]}),"
                                 f" {len(got - want)} wrong (UIDs {sorted(got - want)[:5]},"
                                 f" messages {[self.uidmap.get(u) for u in sorted(got - want)[:5]]})")
        elif self.op == "store":
            if self.fetches != self.count or len(self.seqs) != self.count:
                p.append(f"{self.fetches} FETCH responses for {len(self.seqs)} numbers, expected {self.count}")
            if self.seen != self.fetches: p.append(f"{self.fetches - self.seen} FETCH responses without \\Seen")
        r["fetches"] = self.fetches
        r["problems"] = p
        return r

def children(root, name):
    """PIDs named NAME in the process tree under ROOT."""
    kids, names = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try:
            s = open(f"/proc/{d}/stat").read()
        except OSError: continue
        kids.setdefault(int(s[s.rindex(")") + 2:].split()[1]), []).append(int(d))
        names[int(d)] = s[s.index("(") + 1:s.rindex(")")]
    out, todo = [], [root]
    while todo:
        pid = todo.pop(); todo += kids.get(pid, [])
        if names.get(pid) == name: out.append(pid)
    return out

def hwm(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"): return int(line.split()[1])
    except OSError: pass
    return None

def biggen(path, size):
    """One message of SIZE bytes at PATH: a short header and lines of text."""
    head = (b"From: <big@example.org>\r\nTo: <u@example.test>\r\nSubject: one large message\r\n"
            b"Date: Sun, 13 Dec 2026 23:59:59 +0000\r\nMessage-ID: <bench.big@example.org>\r\n\r\n")
    line = b"0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 abcdef\r\n"
    body = line * ((size - len(head)) // len(line))
    with open(path, "wb") as f: f.write(head + body + b"x" * (size - len(head) - len(body) - 2) + b"\r\n")

def bigappend(port, password, path):
    """APPENDs the large message to INBOX (both servers take it the way a client would)."""
    c = login(port, password)[0]
    data = open(path, "rb").read()
    c.tags += 1
    tag = b"b%d " % c.tags
    c.s.sendall(tag + b"APPEND INBOX {%d}\r\n" % len(data))
    if not c.segment().startswith(b"+"): sys.exit("APPEND: no continuation")
    c.s.sendall(data + b"\r\n")
    while True:
        line, _ = c.response(0)
        if line.startswith(tag): break
    if not line[len(tag):].startswith(b"OK"): sys.exit(f"APPEND: {line[:100]!r}")
    c.command("LOGOUT"); c.s.close()

def large(port, password, sessions, size, ours, dovecot_root):
    """SESSIONS sessions at once, each FETCH * BODY.PEEK[] of the last (large) message:
    time, whether every literal had SIZE bytes or more, and the peak resident sizes."""
    import threading
    clients = [login(port, password)[0] for _ in range(sessions)]
    watch = [ours] if ours else children(dovecot_root, "imap")
    before = {pid: rss(pid) for pid in watch}
    for pid in watch:
        try: open(f"/proc/{pid}/clear_refs", "w").write("5")
        except OSError: pass
    sizes, errors = [], []
    def one(c):
        got = []
        try:
            status = c.command("FETCH * BODY.PEEK[]", lambda line, lits: got.extend(n for n, _ in lits), 0)
            if not status.startswith(b"OK"): errors.append(status[:100])
        except Exception as e: errors.append(repr(e))
        sizes.extend(got)
    threads = [threading.Thread(target=one, args=(c,)) for c in clients]
    t0 = time.monotonic()
    for t in threads: t.start()
    for t in threads: t.join()
    secs = time.monotonic() - t0
    peak = {pid: hwm(pid) for pid in watch}
    for c in clients: c.command("LOGOUT"); c.s.close()
    return dict(s=secs, sizes=sizes, errors=errors, before_kb=before, hwm_kb=peak, sessions=sessions)

def rss(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"): return int(line.split()[1])
    except OSError: pass
    return None

COMMANDS = {
    "fetch": ("FETCH 1:* (FLAGS UID RFC822.SIZE ENVELOPE)", 256),
    "body": ("FETCH 1:{last} BODY.PEEK[]", 4096),
    "search": ("UID SEARCH SUBJECT xylophone", 0),
    "store": ("STORE 1:* +FLAGS (\\Seen)", 0),
    "unseen": ("STORE 1:* -FLAGS.SILENT (\\Seen)", 0),
}

def timed(c, op, cond, count, st, roots, watch, uidmap):
    """Runs OP once; its time, CPU, peak resident sizes and checks."""
    text, keep = COMMANDS[op]
    text = text.format(last=min(1000, count))
    chk = Check(op, count, st["sizes"], set(st["hits"]), uidmap)
    for pid in watch:
        try: open(f"/proc/{pid}/clear_refs", "w").write("5")
        except OSError: pass
    cpu0, ru0, got0 = tree_cpu(roots), resource.getrusage(resource.RUSAGE_SELF), c.received
    t0 = time.monotonic()
    status = c.command(text, chk.handle, keep)
    t1 = time.monotonic()
    ru1, cpu1 = resource.getrusage(resource.RUSAGE_SELF), tree_cpu(roots)
    r = chk.result()
    if not status.startswith(b"OK"): r["problems"].insert(0, f"tagged reply {status[:120].decode(errors='replace')!r}")
    r.update(op=op, cond=cond, s=t1 - t0, response_mb=(c.received - got0) / 1e6,
             cpu_s=sum(cpu1.values()) - sum(cpu0.values()),
             client_cpu_s=ru1.ru_utime - ru0.ru_utime + ru1.ru_stime - ru0.ru_stime,
             hwm_kb={str(k): hwm(k) for k in watch})
    if op == "fetch" and not uidmap: r["uidmap"] = chk.uids
    return r

def session(port, password, ops, count, setjson, roots, watch_ours, dovecot_root, cold, warm):
    """One session: LOGIN, SELECT, then each of OPS as COLD (first) and WARM runs."""
    st = json.load(open(setjson))
    uidfile = os.path.join(os.path.dirname(setjson), "uids.json")
    try: uidmap = {int(k): v for k, v in json.load(open(uidfile)).items()}
    except OSError: uidmap = None
    c, exists, select_s = login(port, password)
    watch = [watch_ours] if watch_ours else []
    if dovecot_root: watch += children(dovecot_root, "imap")
    out = dict(exists=exists, select_s=select_s, runs=[], unseen=[])
    for op in ops:
        for k in range(cold + warm):
            if op == "store" and k >= cold: out["unseen"].append(timed(c, "unseen", "warm", count, st, roots, watch, uidmap))
            r = timed(c, op, "first" if k < cold else "warm", count, st, roots, watch, uidmap)
            if "uidmap" in r:
                uidmap = r.pop("uidmap")
                json.dump(uidmap, open(uidfile, "w"))
            out["runs"].append(r)
    c.command("LOGOUT"); c.s.close()
    out["watch"] = watch
    return out

if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "gen": gen(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif cmd == "maildir": maildir(a[0], a[1])
    elif cmd == "biggen": biggen(a[0], int(a[1]))
    elif cmd == "bigappend": bigappend(int(a[0]), a[1], a[2])
    elif cmd == "large":
        port, password, sessions, size, ours, dv = a
        print(json.dumps(large(int(port), password, int(sessions), int(size), int(ours) if ours else None,
                               int(dv) if dv else None)))
    elif cmd == "drop": drop(a[0], a[1], a[2])
    elif cmd == "session":
        port, password, ops, count, setjson, roots, ours, dv, cold, warm = a
        print(json.dumps(session(int(port), password, ops.split(","), int(count), setjson,
                                 [int(x) for x in roots.split(",") if x], int(ours) if ours else None,
                                 int(dv) if dv else None, int(cold), int(warm))))
    else: raise SystemExit("drive.py gen|maildir|drop|session ...")
EOF
drive() { PYTHONPATH="$repo/bench" "$py" "$work/drive.py" "$@"; }

# show NAME JSON: one line per timed command, then what was wrong with its answer.
show() {
  "$py" - "$1" "$2" "$count" <<'EOF'
import json, sys
name, j, count = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3])
labels = {"fetch": "FETCH ENVELOPE", "body": "BODY.PEEK[] x1000", "search": "UID SEARCH", "store": "STORE +\\Seen",
          "unseen": "STORE -\\Seen (untimed)"}
print(f"  {name}: SELECT INBOX {j['exists']} EXISTS in {j['select_s'] * 1000:.0f} ms")
for r in j["unseen"] + j["runs"]:
    extra = ""
    if r["op"] == "body": extra = f", {r['literal_bytes'] / 1e6:.1f} MB in literals = {r['literal_bytes'] / 1e6 / r['s']:.0f} MB/s"
    if r["op"] == "search": extra = f", {r.get('hits', '-')} hits"
    if r.get("size_extra"): extra += f", size - original {r['size_extra'][0]}..{r['size_extra'][1]} bytes"
    mem = ", ".join(f"pid {k} {v / 1024:.1f} MB" for k, v in r["hwm_kb"].items() if v)
    print(f"  {name:8} {labels[r['op']]:24} {r['cond'] if r['op'] != 'unseen' else '':6} {r['s']:7.3f} s, {r['fetches']} FETCH, response {r['response_mb']:.1f} MB{extra};"
          f" server CPU {r['cpu_s']:.2f} s, client CPU {r['client_cpu_s']:.2f} s; VmHWM {mem or '-'}")
    for p in r["problems"]: print(f"    WRONG: {p}")
EOF
}

# showlarge NAME JSON: the concurrent fetches of the large message.
showlarge() {
  "$py" - "$1" "$2" "$large_size" <<'EOF'
import json, sys
name, j, size = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3])
n, total = j["sessions"], sum(j["sizes"])
ok = len(j["sizes"]) == n and min(j["sizes"], default=0) >= size and not j["errors"]
peaks = [v for v in j["hwm_kb"].values() if v]
before = [v for v in j["before_kb"].values() if v]
if len(peaks) == 1:   # one process serves every session
    mem = (f"VmHWM {peaks[0] / 1024:.1f} MB, {(peaks[0] - before[0]) / 1024:.1f} MB above the {before[0] / 1024:.1f} MB"
           f" before = {(peaks[0] - before[0]) / 1024 / n:.2f} MB per session")
else:                 # a process per session
    mem = (f"imap processes: VmHWM max {max(peaks) / 1024:.1f} MB, mean {sum(peaks) / len(peaks) / 1024:.1f} MB"
           f" (VmRSS before {sum(before) / len(before) / 1024:.1f} MB)")
print(f"  {name:8} {n} sessions x FETCH * BODY.PEEK[] of a {size / 1e6:.0f} MB message: {j['s']:.2f} s, "
      f"{total / 1e6:.0f} MB = {total / 1e6 / j['s']:.0f} MB/s; {mem}; "
      + ("ok" if ok else f"WRONG {j['errors'][:2]!r} {j['sizes'][:3]!r}"))
EOF
}

# restart_cold START STOP: stop, write everything out, drop the page cache, start again.
restart_cold() { "$2"; sync; echo 3 > /proc/sys/vm/drop_caches; "$1"; }

set_dir="$work/set/msgs"
drive gen "$set_dir" "$count" "$min_size" "$max_size" "$seed"
[ "$large_sessions" -eq 0 ] || drive biggen "$work/set/big.eml" "$large_size"

# --- ours ----------------------------------------------------------------------------------
ours_home="$work/ferrymail" ours_port=""
ours_start() {
  # Journals are written to log/temp.log every second (default 120 s) so they can be read here.
  FERRYMAIL_JOURNAL_FLUSH_MS=1000 FERRYMAIL_HOME="$ours_home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$ours_port"
}
ours_stop() { kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""; }
ours() {
  local home="$ours_home" inbox op
  mkdir -p "$home"
  ours_port=$(free_port)
  inbox="$home/data/$domain/user/u/mbx/Inbox"
  # The first start creates conf/config.txt with the defaults and every folder.
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; ours_stop
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set imap4d/ipaddress 127.0.0.1
  adm config set imap4d/listenport "$ours_port"
  adm config set imap4d/ssl/ipaddress 127.0.0.1
  adm config set imap4d/ssl/listenport "$(free_port)"
  adm config set imap4d/sslenabled 0                    # plain IMAP, like the rival (ssl = no)
  for svc in smtpd pop3d rocd; do adm config set "$svc/enabled" 0; done
  adm domain add "$domain"
  echo "$pass" | "$bin/ferrymail-admin" --home "$home" user add "$user" --password-stdin >/dev/null
  ours_start
  if ! drive drop "$set_dir" "$home" "$inbox"; then
    echo "  ours not measured: a partly filled folder would make every figure meaningless"
    ours_stop; rm -rf "$home"; return 0
  fi
  rm -f "$work/set/uids.json"
  drive session "$ours_port" "$pass" fetch,search "$count" "$work/set/set.json" "$svr_pid" "$svr_pid" "" 1 0 > "$work/ours.prime"
  show "ours (first use)" "$work/ours.prime"
  for op in $ops; do
    [ "$op" != store ] ||
      { drive session "$ours_port" "$pass" unseen "$count" "$work/set/set.json" "$svr_pid" "$svr_pid" "" 1 0 > "$work/ours.unseen"
      show "ours (before the restart)" "$work/ours.unseen"; }
    restart_cold ours_start ours_stop
    drive session "$ours_port" "$pass" "$op" "$count" "$work/set/set.json" "$svr_pid" "$svr_pid" "" 1 "$warm_runs" > "$work/ours.$op"
    show ours "$work/ours.$op"
  done
  if [ "$large_sessions" -gt 0 ]; then
    drive bigappend "$ours_port" "$pass" "$work/set/big.eml"
    restart_cold ours_start ours_stop
    drive large "$ours_port" "$pass" "$large_sessions" "$large_size" "$svr_pid" "" > "$work/ours.large"
    showlarge ours "$work/ours.large"
  fi
  echo "  FerrymailSvr: VmRSS $(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status") kB after the last command," \
       "threads $(awk '/Threads/ {print $2}' "/proc/$svr_pid/status")"
  sleep 1.5   # one more journal flush
  echo "  journals in log/temp.log: $(grep -c '^6|' "$home/log/temp.log" 2>/dev/null || true) enAuthError," \
       "$(grep -c '^7|' "$home/log/temp.log" 2>/dev/null || true) enLocalDeliveryError," \
       "$(grep -c '^9|' "$home/log/temp.log" 2>/dev/null || true) enSystemError (last ≤500 kept each)"
  grep -E '^(6|7|9)\|' "$home/log/temp.log" 2>/dev/null | cut -f1-4 | sed -E 's#/[^ :,]+/##g' |
    sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  if [ -s "$home/log/events.log" ]; then echo "  log/events.log ($(wc -l < "$home/log/events.log") lines):"; head -5 "$home/log/events.log" | sed 's/^/    /'; fi
  ours_stop
  if [ -s "$work/ferrymail.err" ]; then echo "  ours stderr:"; head -5 "$work/ferrymail.err" | sed 's/^/    /'; fi
  rm -rf "$home"
}

# --- Dovecot -------------------------------------------------------------------------------
dv_dir="$work/dovecot" dv_port=""
dv_start() {
  dovecot -F -c "$dv_dir/dovecot.conf" >> "$dv_dir/stdout" 2>&1 & dv_pid=$!
  waitport "$dv_port"
}
dv_stop() { kill "$dv_pid"; wait "$dv_pid" 2>/dev/null || true; dv_pid=""; }
dovecot_run() {
  local D="$dv_dir" op
  dv_port=$(free_port)
  mkdir -p "$D/run" "$D/state" "$D/mail"
  echo "$user:{PLAIN}$pass::::::" > "$D/passwd"
  cat > "$D/dovecot.conf" <<EOF
protocols = imap
mail_max_userip_connections = 100
listen = 127.0.0.1
base_dir = $D/run
state_dir = $D/state
instance_name = ferrymail-bench-imap
log_path = $D/dovecot.log
ssl = no
disable_plaintext_auth = no
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/mail/%u
}
mail_location = maildir:$D/mail/%u
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $dv_port
  }
  inet_listener imaps {
    port = 0
  }
}
EOF
  doveconf -c "$D/dovecot.conf" -n > /dev/null
  drive maildir "$set_dir" "$D/mail/$user"
  chown -R nobody:nogroup "$D/mail"
  dv_start
  rm -f "$work/set/uids.json"
  drive session "$dv_port" "$pass" fetch,search "$count" "$work/set/set.json" "$dv_pid" "" "$dv_pid" 1 0 > "$work/dovecot.prime"
  show "dovecot (first use)" "$work/dovecot.prime"
  for op in $ops; do
    [ "$op" != store ] ||
      { drive session "$dv_port" "$pass" unseen "$count" "$work/set/set.json" "$dv_pid" "" "$dv_pid" 1 0 > "$work/dovecot.unseen"
      show "dovecot (before the restart)" "$work/dovecot.unseen"; }
    restart_cold dv_start dv_stop
    drive session "$dv_port" "$pass" "$op" "$count" "$work/set/set.json" "$dv_pid" "" "$dv_pid" 1 "$warm_runs" > "$work/dovecot.$op"
    show dovecot "$work/dovecot.$op"
  done
  if [ "$large_sessions" -gt 0 ]; then
    drive bigappend "$dv_port" "$pass" "$work/set/big.eml"
    restart_cold dv_start dv_stop
    drive large "$dv_port" "$pass" "$large_sessions" "$large_size" "" "$dv_pid" > "$work/dovecot.large"
    showlarge dovecot "$work/dovecot.large"
  fi
  echo "  Maildir files with the S (seen) flag at the end: $(find "$D/mail/$user/cur" -name '*:2,*S*' | wc -l);" \
       "index files: $(du -sk "$D/mail/$user"/dovecot.index* | awk '{s += $1} END {print s}') kB;" \
       "log errors/warnings: $(grep -iE 'error|warning|fatal|panic' "$D/dovecot.log" | grep -vc 'Killed with signal 15' || true)" \
       "(besides the master's notes of the restarts)"
  grep -hiE 'error|warning|fatal|panic' "$D/dovecot.log" | grep -v 'Killed with signal 15' | sed -E 's/^[A-Z][a-z]{2} [0-9 :]+ //' | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  dv_stop
  rm -rf "$D"
}

echo "imap: FETCH, SEARCH and STORE on one $count-message folder, 127.0.0.1" \
     "($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
for target in $targets; do
  case "$target" in
    ours) ours ;;
    dovecot) dovecot_run ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done

# --- table ---------------------------------------------------------------------------------
"$py" - "$work" "$ops" <<'EOF'
import json, os, statistics, sys
work, ops = sys.argv[1], sys.argv[2].split()
def get(name):
    try: return json.load(open(os.path.join(work, name)))
    except OSError: return None
labels = {"fetch": "FETCH 1:* (FLAGS UID RFC822.SIZE ENVELOPE)", "body": "FETCH 1:1000 BODY.PEEK[]",
          "search": "UID SEARCH SUBJECT xylophone", "store": "STORE 1:* +FLAGS (\\Seen)"}
servers = [s for s in ("ours", "dovecot") if any(get(f"{s}.{op}") for op in ops)]
med = {}
print()
print(f"{'command':43} {'run':6} {'server':8} {'seconds':>8} {'rate':>13} {'CPU (s)':>8} {'CPU/wall':>8} {'VmHWM':>8}  answer")
for op in ops:
    for cond in ("first", "warm"):
        for s in servers:
            j = get(f"{s}.{op}")
            if not j: continue
            runs = [r for r in j["runs"] if r["cond"] == cond]
            secs = statistics.median(r["s"] for r in runs)
            cpu = statistics.median(r["cpu_s"] for r in runs)
            med[(op, cond, s)] = secs
            if op == "body":
                rate = f"{statistics.median(r['literal_bytes'] for r in runs) / 1e6 / secs:,.0f} MB/s"
            else:
                rate = f"{j['exists'] / secs:,.0f} msg/s"
            hw = [v for r in runs for v in r["hwm_kb"].values() if v]
            hw = f"{max(hw) / 1024:.1f}M" if hw else "-"
            probs = [p for r in runs for p in r["problems"]]
            if op == "search": ans = f"{runs[0].get('hits', '-')} UIDs"
            elif op == "body": ans = f"{runs[0]['fetches']} literals"
            else: ans = f"{runs[0]['fetches']} FETCH"
            ans += ", WRONG" if probs else ", ok"
            name = labels[op] if (cond == "first" and s == servers[0]) else ""
            print(f"{name:43} {cond if s == servers[0] else '':6} {s:8} {secs:8.3f} {rate:>13} {cpu:8.2f} {cpu / secs:8.0%} {hw:>8}  {ans}")
print("(warm: median of 3; rate: messages of the folder per second, BODY.PEEK: MB of literals per second;"
      " CPU: server user + sys; VmHWM: FerrymailSvr, Dovecot's imap process)")
if len(servers) == 2:
    print("time ours / dovecot: " + ", ".join(
        f"{op} {cond} {med[(op, cond, 'ours')] / med[(op, cond, 'dovecot')]:.2f}" for op in ops for cond in ("first", "warm")
        if (op, cond, "ours") in med and (op, cond, "dovecot") in med))
EOF
