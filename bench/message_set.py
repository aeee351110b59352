"""Message sets for the mailbox benchmarks: generated once into SETDIR/NNNNN.eml with
set.json beside SETDIR, then shared by both servers (a Maildir of hard links for Dovecot,
the pickup folder for ours)."""
import json, math, os, re, sys, time


def words(rng, count=2000):
    return ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 10)))
            for _ in range(count)]


def text(rng, vocabulary, limit):
    """Words joined by blanks, at most LIMIT characters."""
    out, n = [], 0
    while True:
        w = rng.choice(vocabulary)
        if n + len(w) + 1 > limit: return " ".join(out)
        out.append(w); n += len(w) + 1


class BodyPool:
    """A 4 MB pool of CRLF lines made by LINE(); each body is a slice of it from a random
    line, cut to the size asked."""

    def __init__(self, rng, line):
        self.rng = rng
        lines, total = [], 0
        while total < 4 << 20:
            one = line()
            lines.append(one); total += len(one) + 2
        pool = ("\r\n".join(lines) + "\r\n").encode()
        self.starts = [0] + [m.end() for m in re.finditer(rb"\r\n", pool)][:-1]
        self.pool2 = pool + pool

    def message(self, head, size):
        """HEAD and a body, SIZE bytes in all, ending in CRLF and never in a lone CR."""
        off = self.starts[self.rng.randrange(len(self.starts))]
        body = self.pool2[off:off + size - len(head) - 2]
        if body.endswith(b"\r"): body = body[:-1] + b"x"
        msg = head + body + b"\r\n"
        assert len(msg) == size
        return msg


def log_uniform_size(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


def write_message(setdir, n, msg):
    with open(os.path.join(setdir, f"{n:05d}.eml"), "wb") as f: f.write(msg)


def save_set(setdir, **fields):
    json.dump(fields, open(os.path.join(setdir, "..", "set.json"), "w"))


def load_sizes(setdir):
    return json.load(open(os.path.join(setdir, "..", "set.json")))["sizes"]


def maildir(setdir, mdir):
    """Hard links of the set in MDIR/cur under Maildir names that carry S= and W=."""
    sizes = load_sizes(setdir)
    for sub in ("cur", "new", "tmp"): os.makedirs(os.path.join(mdir, sub), exist_ok=True)
    for n, size in enumerate(sizes):   # CRLF already: the virtual size W equals the file size
        os.link(os.path.join(setdir, f"{n:05d}.eml"),
                os.path.join(mdir, "cur", f"{1800000000 + n}.M{n}P1.bench,S={size},W={size}:2,"))


def count_eml(d):
    try: return sum(1 for e in os.scandir(d) if e.name.endswith(".eml"))
    except FileNotFoundError: return 0


def drop(setdir, home, inbox):
    """Every message with its envelope into HOME/pickup (written in temp/, then renamed);
    waits until all are in INBOX; 60 s without progress ends the driver with status 3."""
    sizes = load_sizes(setdir)
    env = b"X-Sender: <s@example.org>\r\nX-Rcpt-To: <u@example.test>\r\n"
    # Names in the server's own queue shape (20 digits: "0", the date and time, a counter).
    # A file dropped under any other name is first renamed by the pickup scanner, one per
    # turn with a 10 ms pause after each, and nothing of a listing is delivered before the
    # whole listing has been renamed: 10,000 files would sit there for well over 100 s.
    stem = time.strftime("0%Y%m%d%H%M%S")
    t0 = time.monotonic()
    for n in range(len(sizes)):
        data = open(os.path.join(setdir, f"{n:05d}.eml"), "rb").read()
        tmp = os.path.join(home, "temp", f"bench-{n:05d}.tmp")
        with open(tmp, "wb") as f: f.write(env + data)
        os.rename(tmp, os.path.join(home, "pickup", f"{stem}{n:05d}.eml"))
    t1 = time.monotonic()
    seen, last = -1, time.monotonic()
    while True:
        k = count_eml(inbox)
        if k != seen: seen, last = k, time.monotonic()
        if k >= len(sizes) or time.monotonic() - last > 60: break
        time.sleep(0.1)
    print(f"  pickup fill: {len(sizes)} files dropped in {t1 - t0:.1f} s, {seen} in the Inbox after {last - t0:.1f} s")
    if seen != len(sizes):
        print(f"  WARNING: only {seen} of {len(sizes)} delivered (none more for 60 s)")
        sys.exit(3)
