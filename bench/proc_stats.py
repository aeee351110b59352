"""Process CPU accounting shared by the benchmark drivers (imported through PYTHONPATH)."""
import os


def tree_cpu(roots):
    """CPU seconds of the processes under ROOTS by name, reaped children included
    (cutime/cstime). With several roots each name is prefixed with its root's name,
    since two servers may both have a process of the same name."""
    procs = {}
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try: s = open(f"/proc/{d}/stat").read()
        except OSError: continue
        f = s[s.rindex(")") + 2:].split()
        procs[int(d)] = (int(f[1]), sum(int(x) for x in f[11:15]))
    kids = {}
    for pid, (ppid, _) in procs.items(): kids.setdefault(ppid, []).append(pid)
    def comm(pid):
        try: return open(f"/proc/{pid}/comm").read().strip()
        except OSError: return "?"
    by_name, todo = {}, [(r, comm(r) + "/" if len(roots) > 1 else "") for r in roots if r in procs]
    while todo:
        pid, tag = todo.pop(); todo += [(k, tag) for k in kids.get(pid, [])]
        name = tag + comm(pid)
        by_name[name] = by_name.get(name, 0) + procs[pid][1] / os.sysconf("SC_CLK_TCK")
    return by_name
