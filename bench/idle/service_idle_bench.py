#!/usr/bin/env python3
"""What an attached standard vault's disk service costs while it has nothing to do.

Two vaults are attached as root through the stand-in tools: one here, one inside a mount namespace
of its own (unshare -m, a process kept in it). Their services are measured while another process
mounts and unmounts a tmpfs once a second, then while nothing changes (the anchor). CPU
time is the sum of the service's threads' run time (/proc/<pid>/task/*/schedstat, nanoseconds;
/proc/<pid>/stat counts whole clock ticks, too coarse for a goal of 2 ms a minute); wake-ups are
the threads' voluntary and involuntary context switches (/proc/<pid>/task/*/status).

Environment: LARKHOLD_BUILD_DIR (the build tree), LARKHOLD_IDLE_SECONDS (each phase; default 15).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

PASSWORD = "idle bench password"
GOAL_CPU_MS = 2.0
GOAL_WAKEUPS = 10.0


def die(text):
    print("bench_service_idle: " + text, file=sys.stderr)
    sys.exit(1)


def tasks(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        die(f"the disk service {pid} is gone")


def cpu_ns(pid):
    total = 0
    for tid in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def wakeups(pid):
    total = 0
    for tid in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def service_of(tool, runtime):
    """The disk service started from this run: the tool's program with this run's runtime folder."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{name}/exe") != tool:
                continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if b"XDG_RUNTIME_DIR=" + runtime.encode() + b"\0" in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


def settle(pids, ceiling):
    """Waits until the services have not woken for eight seconds, longer than ext4's five between
    journal commits: a volume mounted for the first time has the kernel finish its file system's
    tables in the background for a while, a commit every few seconds."""
    deadline = time.monotonic() + ceiling
    last = [wakeups(p) for p in pids]
    quiet_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < 8:
        time.sleep(0.5)
        now = [wakeups(p) for p in pids]
        if now != last:
            last = now
            quiet_since = time.monotonic()


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(pids, seconds):
    before = {p: (cpu_ns(p), wakeups(p)) for p in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    out = {}
    for p in pids:
        cpu = (cpu_ns(p) - before[p][0]) / 1e6 * 60 / elapsed
        woke = (wakeups(p) - before[p][1]) * 60 / elapsed
        out[p] = (cpu, woke)
    return out


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK) or not shutil.which("unshare"):
        print("disk service idle: skipped (needs root, /dev/fuse and unshare)")
        return
    build = os.environ.get("LARKHOLD_BUILD_DIR") or die("LARKHOLD_BUILD_DIR is not set")
    tools = os.path.join(build, "tools", "diskimage")
    hdiutil = os.path.join(tools, "hdiutil")
    program = os.path.realpath(os.path.join(tools, "larkhold-diskimage"))
    seconds = float(os.environ.get("LARKHOLD_IDLE_SECONDS", "15"))

    work = tempfile.mkdtemp(prefix="larkhold-idle-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, LARKHOLD_MOUNT_ROOT=os.path.join(work, "volumes"),
               HOME=work)
    churn = holder = None
    mounts = []
    try:
        for name in ("Here", "Inside"):
            subprocess.run([hdiutil, "create", "-encryption", "AES-256", "-stdinpass", "-type", "SPARSEBUNDLE",
                            "-fs", "APFS", "-size", "100m", "-volname", name, f"{work}/{name}.sparsebundle"],
                           input=PASSWORD, text=True, env=env, check=True, stdout=subprocess.DEVNULL)
        here = subprocess.run([hdiutil, "attach", "-stdinpass", f"{work}/Here.sparsebundle"], input=PASSWORD,
                              text=True, env=env, check=True, capture_output=True).stdout
        mounts.append(here.strip().split("\t")[1])
        # The namespace lasts while the shell's sleep does; the shell says when the vault is in.
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'printf %s "$1" | "$2" attach -stdinpass "$0" >/dev/null && echo attached && exec sleep 3600',
             f"{work}/Inside.sparsebundle", PASSWORD, hdiutil],
            env=env, stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "attached":
            die("the vault inside a mount namespace of its own did not attach")
        pids = service_of(program, runtime)
        if len(pids) != 2:
            die(f"expected two disk services, found {len(pids)}")
        # Which one is in a namespace of its own.
        ns = {p: os.stat(f"/proc/{p}/ns/mnt").st_ino for p in pids}
        own = os.stat("/proc/self/ns/mnt").st_ino
        outer = [p for p in pids if ns[p] == own]
        inner = [p for p in pids if ns[p] != own]
        if len(outer) != 1 or len(inner) != 1:
            die("cannot tell the two disk services apart")
        outer, inner = outer[0], inner[0]

        # The anchor comes last: whatever the kernel still does for a new file system then counts
        # against the measure, not the anchor. On a loaded machine that takes longer than half a
        # minute, hence the long ceiling.
        settle([outer, inner], 90)
        target = os.path.join(work, "churn")
        os.mkdir(target)
        churn = subprocess.Popen(
            ["sh", "-c", 'while :; do mount -t tmpfs -o size=1m larkhold-idle "$0"; sleep 0.5; '
                         'umount "$0"; sleep 0.5; done', target],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        load = load_average()
        busy = measure([outer, inner], seconds)
        churn.kill()
        churn.wait()
        churn = None
        subprocess.run(["umount", target], stderr=subprocess.DEVNULL)
        time.sleep(1)
        quiet = measure([outer, inner], min(seconds, 12))
    finally:
        if churn:
            churn.kill()
            churn.wait()
            subprocess.run(["umount", os.path.join(work, "churn")], stderr=subprocess.DEVNULL)
        for m in mounts:
            subprocess.run([hdiutil, "detach", m, "-force"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if holder:
            holder.kill()  # its namespace ends, and the service in it with it
            holder.wait()
        deadline = time.monotonic() + 60
        while service_of(program, runtime) and time.monotonic() < deadline:
            time.sleep(0.2)
        shutil.rmtree(work, ignore_errors=True)

    print(f"disk service idle: load average {load} at the start, {load_average()} at the end")
    worst_cpu = worst_wake = 0.0
    for label, pid in (("attached here", outer), ("as root in a private mount namespace", inner)):
        cpu, woke = busy[pid]
        acpu, awoke = quiet[pid]
        worst_cpu = max(worst_cpu, cpu)
        worst_wake = max(worst_wake, woke)
        met = "met" if cpu <= GOAL_CPU_MS and woke <= GOAL_WAKEUPS else "not met"
        print(f"disk service idle, {label}, mount table changing once a second: {cpu:.2f} ms CPU, "
              f"{woke:.0f} wake-ups a minute; anchor (nothing changing) {acpu:.2f} ms, {awoke:.0f}; "
              f"goal <= {GOAL_CPU_MS:g} ms and <= {GOAL_WAKEUPS:g}: {met}")
    met = "met" if worst_cpu <= GOAL_CPU_MS and worst_wake <= GOAL_WAKEUPS else "not met"
    print(f"ratio disk-service-idle/goal: CPU {worst_cpu / GOAL_CPU_MS:.2f} x, "
          f"wake-ups {worst_wake / GOAL_WAKEUPS:.2f} x (worst of both services): {met}")


if __name__ == "__main__":
    main()
