"""Two zendro-host backends behind HAProxy, with deploy/haproxy/haproxy.cfg as
it is shipped, all on loopback addresses: HAProxy on 127.0.0.1, backend A on
127.0.0.2, backend B on 127.0.0.3, each announcing the balancer's address and
owning a passive range of its own, each shipping its uploads to a shared
folder with deploy/hooks/ship-to-shared-folder.sh.

1. 50 clients at once each upload a file through the balancer and download it
   again in the same session; every checksum must match, both backends must
   serve.
2. Clients keep uploading, one session per file, while backend A is stopped
   (SIGTERM); HAProxy's health check takes it out, every new session then
   goes to B, and every upload a client saw acknowledged (226) is on its
   backend's disk and in the shared folder, byte for byte.

Prints a table of what happened. Every wait is bounded; exit status 0 when
all holds, 1 otherwise, 77 (skipped) when haproxy is not installed.

Usage: haproxy_test.py --host ZENDRO_HOST --library LIBZENDRO --source-dir DIR
"""
import argparse
import fcntl
import ftplib
import hashlib
import io
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

LB, ADDRESS_A, ADDRESS_B = "127.0.0.1", "127.0.0.2", "127.0.0.3"
CLIENTS = 50
# Each backend can hold every phase 1 client at once: leastconn spreads them
# about evenly, but a burst may still land more than half on one backend.
RANGE_SIZE = CLIENTS
FAILOVER_WORKERS = 8
FILES_PER_WORKER = 12
AFTER_FAILOVER = 20
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


def wait_until(condition, limit_s, step_s=0.05):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step_s)
    return condition()


def can_bind(address, port):
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def lease_port_block():
    """A block of 128 ports below the ephemeral range that no other test
    program holds: the same lease files and the same lock as the C++ tests'
    ReservePortBlock (a record lock on the first byte; flock locks are a
    separate kind on Linux and would not see theirs)."""
    for block in range((32768 - 20000) // 128):
        handle = open("/tmp/zendro-test-ports-%d.lock" % block, "a+")
        try:
            fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)
        except OSError:
            handle.close()
            continue
        first = 20000 + 128 * block
        ports = range(first, first + 10 + 2 * RANGE_SIZE)
        if all(can_bind(a, p) for a in (LB, ADDRESS_A, ADDRESS_B) for p in ports):
            return handle, first
        handle.close()
    raise SystemExit("no free port block")


class Backend:
    def __init__(self, name, address, work, args, passive):
        self.name, self.address, self.passive = name, address, passive
        self.folder = os.path.join(work, "backend-" + name)
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.folder)
        self.output_path = os.path.join(self.folder, "output.txt")
        self.metrics_url = "http://%s:%d/metrics" % (address, args.metrics_port)
        command = [
            args.host, "--library", args.library, "--port", str(args.backend_port), "--listen", address,
            "--bind", LB, "--passive", "%d-%d" % passive, "--user", "dev:pw:" + self.home,
            "--max-sessions", "500", "--metrics", "%s:%d" % (address, args.metrics_port),
            "--on-upload", "/bin/sh %s %s" % (args.hook, args.shared), "--quiet"]
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen(command, cwd=self.folder, stdout=output, stderr=subprocess.STDOUT)
        if not wait_until(lambda: "ready: " in self.output() or self.process.poll() is not None, 15):
            raise SystemExit("backend %s did not start:\n%s" % (name, self.output()))
        if self.process.poll() is not None:
            raise SystemExit("backend %s ended:\n%s" % (name, self.output()))

    def output(self):
        with open(self.output_path, errors="replace") as output:
            return output.read()

    def serves(self, port):
        return self.passive[0] <= port <= self.passive[1]

    def metrics(self):
        with urllib.request.urlopen(self.metrics_url, timeout=10) as response:
            text = response.read().decode()
        values = {}
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                key = sample.name + "".join("[%s]" % v for _, v in sorted(sample.labels.items()))
                values[key] = sample.value
        return values

    def stop(self, limit_s=60):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait_stopped(limit_s)

    def wait_stopped(self, limit_s=60):
        """Waits for the process to end after a SIGTERM already sent: a
        second signal would make zendro-host leave without finishing its
        stop."""
        try:
            self.process.wait(limit_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail("backend %s did not stop within %d s" % (self.name, limit_s))
        return self.process.returncode


class Balancer:
    def __init__(self, args, work, environment):
        self.stats_path = os.path.join(work, "haproxy-stats.sock")
        extra = os.path.join(work, "haproxy-test.cfg")
        with open(extra, "w") as config:
            config.write("global\n    stats socket %s mode 600 level admin\n" % self.stats_path)
        self.output_path = os.path.join(work, "haproxy-output.txt")
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen(
                # -n: fewer connections than a production balancer, as the
                # test machine's descriptor limit may be low.
                [args.haproxy, "-db", "-n", "2000", "-f", args.haproxy_config, "-f", extra],
                env=dict(os.environ, **environment), stdout=output, stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(self.stats_path) or self.process.poll() is not None, 15):
            raise SystemExit("haproxy did not start")
        if self.process.poll() is not None:
            with open(self.output_path) as output:
                raise SystemExit("haproxy ended:\n" + output.read())

    def stats(self):
        """(proxy, server) -> row of "show stat", a dict by column name."""
        client = socket.socket(socket.AF_UNIX)
        client.settimeout(5)
        client.connect(self.stats_path)
        client.sendall(b"show stat\n")
        text = b""
        while True:
            chunk = client.recv(65536)
            if not chunk:
                break
            text += chunk
        client.close()
        lines = text.decode().splitlines()
        columns = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            if line:
                row = dict(zip(columns, line.split(",")))
                rows[(row["pxname"], row["svname"])] = row
        return rows

    def control_status(self, server):
        return self.stats()[("zendro_control", server)]["status"]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Client(ftplib.FTP):
    """ftplib that remembers the passive ports it was sent to."""

    def __init__(self):
        super().__init__()
        self.ports = []

    def makepasv(self):
        host, port = super().makepasv()
        self.ports.append(port)
        return host, port

    def leave(self):
        # The classic server answers QUIT after a passive transfer with the
        # 426 of the released channel, then its goodbye.
        try:
            self.quit()
        except (ftplib.Error, OSError):
            self.close()


def payload(seed):
    generator = random.Random(seed)
    return generator.randbytes(generator.randint(1024, 256 * 1024))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def upload(args, name, data, download=False):
    """One session: upload `name` and maybe read it back. Returns (passive
    port or 0, acknowledged, downloaded checksum or None, error text)."""
    client = Client()
    try:
        client.connect(LB, args.lb_port, timeout=20)
        client.login("dev", "pw")
        reply = client.storbinary("STOR " + name, io.BytesIO(data))
        acknowledged = reply.startswith("226")
        back = None
        if download and acknowledged:
            received = io.BytesIO()
            client.retrbinary("RETR " + name, received.write)
            back = sha(received.getvalue())
        port = client.ports[0] if client.ports else 0
        client.leave()
        return port, acknowledged, back, ""
    except (ftplib.Error, OSError, EOFError) as error:
        client.close()
        return (client.ports[0] if client.ports else 0), False, None, "%s: %s" % (type(error).__name__, error)


def phase_concurrent(args, backends):
    results = [None] * CLIENTS

    def run(index):
        data = payload(index)
        results[index] = (data,) + upload(args, "p1-%02d.bin" % index, data, download=True)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    table = {b.name: {"sessions": 0, "files": 0, "same": 0} for b in backends}
    for index, result in enumerate(results):
        if result is None:
            fail("client %d did not finish" % index)
            continue
        data, port, acknowledged, back, error = result
        owner = next((b for b in backends if b.serves(port)), None)
        if owner is None or not acknowledged:
            fail("client %d: port %d, acknowledged %s %s" % (index, port, acknowledged, error))
            continue
        row = table[owner.name]
        row["sessions"] += 1
        on_disk = os.path.join(owner.home, "p1-%02d.bin" % index)
        if os.path.exists(on_disk):
            with open(on_disk, "rb") as stored:
                row["files"] += sha(stored.read()) == sha(data)
        row["same"] += back == sha(data)
    return table


def phase_failover(args, balancer, a, b):
    acknowledged = []   # (name, data, backend name)
    attempts = {"ok": 0, "failed": 0}
    lock = threading.Lock()
    stop_workers = threading.Event()

    def worker(number):
        for index in range(FILES_PER_WORKER):
            if stop_workers.is_set():
                return
            data = payload(1000 + number * 100 + index)
            for attempt in range(5):
                name = "p2-w%d-f%02d-a%d.bin" % (number, index, attempt)
                port, done, _, _ = upload(args, name, data)
                with lock:
                    attempts["ok" if done else "failed"] += 1
                    if done:
                        owner = a.name if a.serves(port) else b.name if b.serves(port) else "?"
                        acknowledged.append((name, data, owner))
                if done:
                    break
                time.sleep(0.2)

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(FAILOVER_WORKERS)]
    for thread in workers:
        thread.start()
    wait_until(lambda: len(acknowledged) >= 2 * FAILOVER_WORKERS, 60)
    stopped_at = time.monotonic()
    a.process.send_signal(signal.SIGTERM)
    a_exit = a.wait_stopped()
    a_stop_s = time.monotonic() - stopped_at
    if not wait_until(lambda: balancer.control_status("a").startswith("DOWN"), 20):
        fail("HAProxy did not take backend A out")
    marked_down_s = time.monotonic() - stopped_at
    for thread in workers:
        thread.join(180)
    stop_workers.set()

    # New sessions after the failover: all on B.
    after = {"a": 0, "b": 0, "failed": 0}
    for index in range(AFTER_FAILOVER):
        data = payload(5000 + index)
        name = "p3-%02d.bin" % index
        port, done, _, error = upload(args, name, data)
        if not done:
            after["failed"] += 1
            fail("session %d after the failover: %s" % (index, error))
        else:
            after["b" if b.serves(port) else "a"] += 1
            acknowledged.append((name, data, b.name if b.serves(port) else a.name))
    return acknowledged, attempts, after, marked_down_s, (a_exit, a_stop_s)


def check_acknowledged(acknowledged, backends, shared):
    """Every acknowledged upload is on its backend's disk and, once the
    hooks have run, in the shared folder, byte for byte."""
    homes = {b.name: b.home for b in backends}
    lost = []
    for name, data, owner in acknowledged:
        path = os.path.join(homes.get(owner, "/nonexistent"), name)
        if not os.path.exists(path) or open(path, "rb").read() != data:
            lost.append(name + " on " + owner)

    def shared_copies_complete():
        return all(os.path.exists(os.path.join(shared, "dev", name)) and
                   open(os.path.join(shared, "dev", name), "rb").read() == data
                   for name, data, _ in acknowledged)

    shipped = wait_until(shared_copies_complete, 30, 0.2)
    return lost, shipped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--haproxy", default=shutil.which("haproxy") or "/usr/sbin/haproxy")
    args = parser.parse_args()
    args.host, args.library, args.source_dir = (os.path.abspath(p) for p in (args.host, args.library,
                                                                            args.source_dir))
    if not os.access(args.haproxy, os.X_OK):
        print("haproxy is not installed: skipped")
        return 77
    args.haproxy_config = os.path.join(args.source_dir, "deploy/haproxy/haproxy.cfg")
    args.hook = os.path.join(args.source_dir, "deploy/hooks/ship-to-shared-folder.sh")

    lease, first = lease_port_block()
    args.lb_port = args.backend_port = first
    args.metrics_port = first + 1
    range_a = (first + 10, first + 10 + RANGE_SIZE - 1)
    range_b = (first + 10 + RANGE_SIZE, first + 10 + 2 * RANGE_SIZE - 1)
    work = tempfile.mkdtemp(prefix="zendro-haproxy-")
    args.shared = os.path.join(work, "shared")
    backends, balancer = [], None
    try:
        a = Backend("A", ADDRESS_A, work, args, range_a)
        backends.append(a)
        b = Backend("B", ADDRESS_B, work, args, range_b)
        backends.append(b)
        balancer = Balancer(args, work, {
            "ZENDRO_LB_ADDRESS": LB, "ZENDRO_LB_PORT": str(args.lb_port),
            "ZENDRO_A_ADDRESS": ADDRESS_A, "ZENDRO_B_ADDRESS": ADDRESS_B,
            "ZENDRO_BACKEND_PORT": str(args.backend_port),
            "ZENDRO_A_PASSIVE": "%d-%d" % range_a, "ZENDRO_B_PASSIVE": "%d-%d" % range_b})
        if not wait_until(lambda: all(balancer.control_status(s) == "UP" for s in ("a", "b")), 20):
            fail("HAProxy did not see both backends up")

        started = time.monotonic()
        table = phase_concurrent(args, backends)
        concurrent_s = time.monotonic() - started
        metrics_a = a.metrics()
        acknowledged, attempts, after, marked_down_s, (a_exit, a_stop_s) = phase_failover(args, balancer, a, b)
        metrics_b = b.metrics()
        stats = balancer.stats()
        lost, shipped = check_acknowledged(acknowledged, backends, args.shared)

        print()
        print("Phase 1: %d clients at once, each STOR then RETR in one session (%.1f s)" % (CLIENTS, concurrent_s))
        print("| backend | sessions | files on disk, checksum ok | downloads, checksum ok |")
        print("|---|---|---|---|")
        for backend in backends:
            row = table[backend.name]
            print("| %s | %d | %d | %d |" % (backend.name, row["sessions"], row["files"], row["same"]))
        print()
        print("Phase 2: %d workers, one session per upload; backend A stopped with SIGTERM" % FAILOVER_WORKERS)
        print("| | value |")
        print("|---|---|")
        print("| uploads acknowledged (226) | %d |" % len(acknowledged))
        print("| attempts that failed (client retried) | %d |" % attempts["failed"])
        print("| acknowledged uploads by backend | A %d, B %d |" % (
            sum(1 for _, _, o in acknowledged if o == "A"), sum(1 for _, _, o in acknowledged if o == "B")))
        print("| backend A exit status after SIGTERM | %s |" % a_exit)
        print("| backend A ended after the SIGTERM | %.1f s |" % a_stop_s)
        print("| HAProxy marked A down after | %.1f s |" % marked_down_s)
        print("| new sessions after the failover | %d on B, %d on A, %d failed |" % (after["b"], after["a"],
                                                                                      after["failed"]))
        print("| acknowledged uploads missing or different on disk | %d |" % len(lost))
        print("| acknowledged uploads in the shared folder, checksum ok | %s |" % ("all" if shipped else "NOT all"))
        print("| HAProxy sessions (stot) A / B | %s / %s |" % (stats[("zendro_control", "a")]["stot"],
                                                             stats[("zendro_control", "b")]["stot"]))
        print("| metrics A before the stop: uploads ok, sessions accepted | %d, %d |" % (
            metrics_a["zendro_uploads_total[ok]"], metrics_a["zendro_sessions_accepted_total"]))
        print("| metrics B at the end: uploads ok, sessions accepted | %d, %d |" % (
            metrics_b["zendro_uploads_total[ok]"], metrics_b["zendro_sessions_accepted_total"]))
        print()

        for backend in backends:
            row = table[backend.name]
            if row["sessions"] == 0:
                fail("backend %s served no session in phase 1" % backend.name)
            if row["files"] != row["sessions"] or row["same"] != row["sessions"]:
                fail("backend %s: checksums differ" % backend.name)
        if sum(row["sessions"] for row in table.values()) != CLIENTS:
            fail("not every phase 1 client was served")
        if after["a"] or after["failed"] or after["b"] != AFTER_FAILOVER:
            fail("sessions after the failover did not all go to B")
        if lost:
            fail("acknowledged uploads lost: " + ", ".join(lost[:5]))
        if not shipped:
            fail("acknowledged uploads missing from the shared folder")
        if a_exit != 0:
            fail("backend A exited with %s" % a_exit)
    finally:
        if balancer:
            balancer.stop()
        for backend in backends:
            backend.stop()
        if failures:
            for backend in backends:
                print("---- backend %s output (tail)" % backend.name)
                print(backend.output()[-3000:])
        else:
            shutil.rmtree(work, ignore_errors=True)
        lease.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
