"""Process CPU accounting shared by the benchmark drivers (imported through PYTHONPATH)."""
import os


def _processes():
    """pid -> (ppid, user ticks, system ticks), reaped children included (cutime/cstime)."""
    procs = {}
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try: s = open(f"/proc/{d}/stat").read()
        except OSError: continue
        f = s[s.rindex(")") + 2:].split()
        procs[int(d)] = (int(f[1]), int(f[11]) + int(f[13]), int(f[12]) + int(f[14]))
    return procs


def _tree(procs, root):
    kids = {}
    for pid, (ppid, _, _) in procs.items(): kids.setdefault(ppid, []).append(pid)
    todo, found = [root] if root in procs else [], []
    while todo:
        pid = todo.pop(); found.append(pid); todo += kids.get(pid, [])
    return found


def tree_cpu(roots):
    """CPU seconds of the processes under ROOTS by name. With several roots each name is
    prefixed with its root's name, since two servers may both have a process of the same
    name."""
    procs, tick = _processes(), os.sysconf("SC_CLK_TCK")
    def comm(pid):
        try: return open(f"/proc/{pid}/comm").read().strip()
        except OSError: return "?"
    by_name = {}
    for root in roots:
        tag = comm(root) + "/" if len(roots) > 1 else ""
        for pid in _tree(procs, root):
            name = tag + comm(pid)
            by_name[name] = by_name.get(name, 0) + (procs[pid][1] + procs[pid][2]) / tick
    return by_name


def tree_user_sys(roots):
    """(user, system) CPU seconds of all processes under ROOTS together."""
    procs, tick = _processes(), os.sysconf("SC_CLK_TCK")
    pids = [pid for root in roots for pid in _tree(procs, root)]
    return sum(procs[p][1] for p in pids) / tick, sum(procs[p][2] for p in pids) / tick
