#!/usr/bin/env python3
"""A real Prometheus scrapes the daemon's counters (--metrics=) while
clients load both its socketmap socket and its line protocol's socket,
and what Prometheus stored must be, series by series, what the clients
sent: every request by front end, action and outcome, the malformed
ones, the connections, the count of the duration histogram. Expected
replies are computed here with Python's hmac and base64, never with the
library under test.

    prometheus_scrape_test.py PATH-TO-SRS

Runs its own Prometheus (its configuration and storage in a temporary
directory, listening on 127.0.0.1 at a free port), never the system's.
Without Debian's prometheus package (prometheus and promtool) it exits
with 77 (skipped) and says so, except under CI (CI=true), where a
missing Prometheus fails. Both processes are stopped at the end, also
when a check fails.
"""
import base64
import collections
import hmac
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
# How long to wait for the daemon, Prometheus and a reply: generous, for
# a daemon built with a sanitizer on a busy machine. Bounds against
# hanging, never the measure of a check.
WAIT = 60
SECRET = "prometheus-scrape-secret"
SRS_DOMAIN = "srs.example"
JOB = "srs"
CLIENTS = 8
# The socketmap requests a client sends on one connection before it
# opens the next, as Postfix's proxymap ends a connection now and then.
PER_CONNECTION = 25
# The load goes on for at least this long, and until Prometheus has stored
# this many rising values of a busy series of each front end.
LEAST_LOAD = 3
RISES = 3

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else "  [" + str(detail) + "]"))
    if not ok:
        failures.append(what)


def missing(reason):
    if os.environ.get("CI") == "true":
        print("prometheus-scrape: cannot run under CI: " + reason)
        sys.exit(1)
    print("prometheus-scrape: skipped: " + reason)
    sys.exit(SKIP)


def wait_until(condition, seconds=WAIT, interval=0.1):
    """The condition's value once it is true, or its last (false) value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The addresses: a different sender for every request (n), and the SRS
# addresses of it, as the daemon makes them on day `day`.

def stamp(day):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
    return alphabet[(day >> 5) & 31] + alphabet[day & 31]


def today():
    return int(time.time()) // 86400


def hash_text(data):
    digest = hmac.new(SECRET.encode(), data.lower().encode(), "sha1").digest()
    return base64.b64encode(digest).decode()[:6]


def local(n):
    return "user%d" % n


def domain(n):
    return "orig%d.example" % (n % 10)


def plain(n):
    return local(n) + "@" + domain(n)


def made(n, day):
    ts = stamp(day)
    return "SRS0=%s=%s=%s=%s@%s" % (hash_text(ts + domain(n) + local(n)), ts, domain(n), local(n),
                                    SRS_DOMAIN)


def forged(n, day):
    # One character of the hash changed, to a digit: no case-insensitive
    # comparison can take it for the right one.
    address = made(n, day)
    return address[:5] + ("0" if address[5] != "0" else "1") + address[6:]


def expired(n, day):
    return made(n, day - 40)


def refused(address, why):
    return "ERROR: Could not validate address '%s' - %s\n" % (address, why)


# What the clients send: front end, action and outcome (action None: a
# malformed request), and the request with the reply it must get, for the
# n-th sender on day `day`. Socketmap requests are a netstring's payload,
# line protocol requests a whole line.
KINDS = [
    ("socketmap", "forward", "rewritten",
     lambda n, d: ("forward " + plain(n), "OK " + made(n, d))),
    ("socketmap", "forward", "excluded",  # the SRS domain's own sender
     lambda n, d: ("forward %s@%s" % (local(n), SRS_DOMAIN), "NOTFOUND ")),
    ("socketmap", "forward", "null_sender",
     lambda n, d: ('forward ""', "NOTFOUND ")),
    ("socketmap", "reverse", "reversed",
     lambda n, d: ("reverse " + made(n, d), "OK " + plain(n))),
    ("socketmap", "reverse", "not_srs",
     lambda n, d: ("reverse " + plain(n), "NOTFOUND ")),
    ("socketmap", "reverse", "forged",
     lambda n, d: ("reverse " + forged(n, d), "NOTFOUND ")),
    ("socketmap", "reverse", "expired",
     lambda n, d: ("reverse " + expired(n, d), "NOTFOUND ")),
    ("socketmap", None, "malformed",
     lambda n, d: ("bogus " + plain(n), "PERM unknown map 'bogus': use forward or reverse")),
    ("line", "forward", "rewritten",
     lambda n, d: ("forward %s %s\n" % (plain(n), SRS_DOMAIN), made(n, d) + "\n")),
    ("line", "reverse", "reversed",
     lambda n, d: ("reverse %s\n" % made(n, d), plain(n) + "\n")),
    ("line", "reverse", "not_srs",
     lambda n, d: ("reverse %s\n" % plain(n),
                   refused(plain(n), "Address is not a SRS address"))),
    ("line", "reverse", "forged",
     lambda n, d: ("reverse %s\n" % forged(n, d),
                   refused(forged(n, d), "Hash verification failed (forged)"))),
    ("line", "reverse", "expired",
     lambda n, d: ("reverse %s\n" % expired(n, d), refused(expired(n, d), "Time stamp expired"))),
    ("line", None, "malformed",
     lambda n, d: ("hello\n", "ERROR\n")),
]


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    return s


def netstring(payload):
    data = payload.encode()
    return str(len(data)).encode() + b":" + data + b","


def read_netstring(sock, pending):
    """One netstring's payload (None if the daemon closes first); `pending`
    holds what was read beyond it."""
    while True:
        if b":" in pending:
            length, rest = pending.split(b":", 1)
            n = int(length)
            if len(rest) > n:
                del pending[:len(length) + 1 + n + 1]
                return rest[:n].decode(errors="replace")
        chunk = sock.recv(65536)
        if not chunk:
            return None
        pending += chunk


def read_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data.decode(errors="replace")
        data += chunk


class Client(threading.Thread):
    """Sends the kinds in turn (each client from its own place in the
    table) until told to stop, and counts what it sent."""

    def __init__(self, index, sockets, stop):
        super().__init__()
        self.index, self.sockets, self.stop = index, sockets, stop
        self.sent = collections.Counter()         # (front end, action, outcome)
        self.connections = collections.Counter()  # front end
        self.right = collections.Counter()        # kind: replies as expected
        self.wrong = []                           # (request, reply, expected)
        self.error = None
        self.socketmap = None  # the kept connection, its unread bytes, its requests
        self.pending, self.on_connection = bytearray(), 0

    def ask(self, frontend, request):
        if frontend == "line":
            with connect(self.sockets["line"]) as s:
                self.connections["line"] += 1
                s.sendall(request.encode())
                return read_all(s)
        if self.socketmap is None:
            self.socketmap = connect(self.sockets["socketmap"])
            self.pending, self.on_connection = bytearray(), 0
            self.connections["socketmap"] += 1
        self.socketmap.sendall(netstring(request))
        reply = read_netstring(self.socketmap, self.pending)
        self.on_connection += 1
        if self.on_connection == PER_CONNECTION:
            self.socketmap.close()
            self.socketmap = None
        return reply

    def run(self):
        i = 0
        try:
            while not self.stop.is_set():
                kind = (self.index + i) % len(KINDS)
                frontend, action, outcome, make = KINDS[kind]
                n = self.index * 1000000 + i
                i += 1
                day = today()
                request, expected = make(n, day)
                self.sent[frontend, action, outcome] += 1
                reply = self.ask(frontend, request)
                # A forward on either side of midnight has either day's stamp.
                if reply != expected and today() != day:
                    expected = make(n, today())[1]
                if reply == expected:
                    self.right[kind] += 1
                else:
                    self.wrong.append((request, reply, expected))
        except Exception as e:  # the request in flight is counted, its reply unknown
            self.error = "client %d: %r" % (self.index, e)
        finally:
            if self.socketmap is not None:
                self.socketmap.close()


class Prometheus:
    def __init__(self, port):
        self.url = "http://127.0.0.1:%d" % port

    def get(self, path, **params):
        url = self.url + path + ("?" + urllib.parse.urlencode(params) if params else "")
        with urllib.request.urlopen(url, timeout=WAIT) as r:
            return r.read().decode()

    def query(self, expr, at=None):
        """The result of an instant query: {labels: value}, labels without
        the name, job and instance; for a range vector, {labels: [(time,
        value)]}."""
        params = {"query": expr}
        if at is not None:
            params["time"] = "%.3f" % at
        answer = json.loads(self.get("/api/v1/query", **params))
        if answer.get("status") != "success":
            raise RuntimeError("%s: %s" % (expr, answer))
        result = {}
        for series in answer["data"]["result"]:
            labels = tuple(sorted((k, v) for k, v in series["metric"].items()
                                  if k not in ("__name__", "job", "instance")))
            if "values" in series:
                result[labels] = [(float(t), float(v)) for t, v in series["values"]]
            else:
                result[labels] = float(series["value"][1])
        return result

    def ready(self):
        try:
            return self.get("/-/ready") != ""
        except OSError:
            return False


def metrics_text(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=WAIT) as r:
        return r.read().decode()


def gauge(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def start(args, log, cwd):
    with open(log, "w") as out:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, cwd=cwd, start_new_session=True)


def stop(process):
    """SIGTERM to its process group, SIGKILL if it does not end in time;
    its exit status."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            continue
    return None


def tail(path, lines=20):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def load(sockets, prometheus):
    """The clients, until Prometheus has seen each front end's rewritten
    forwards rise: what they sent, the connections they opened and when
    the last of them ended."""
    stop_clients = threading.Event()
    clients = [Client(i, sockets, stop_clients) for i in range(CLIENTS)]
    began = time.monotonic()
    for c in clients:
        c.start()

    def scraped_rising():
        if time.monotonic() - began < LEAST_LOAD or any(not c.is_alive() for c in clients):
            return time.monotonic() - began >= LEAST_LOAD
        changes = prometheus.query('changes(srs_requests_total{job="%s",frontend=~"line|socketmap",'
                                   'action="forward",outcome="rewritten"}[10m])' % JOB)
        return len(changes) == 2 and all(v >= RISES for v in changes.values())

    wait_until(scraped_rising, interval=0.5)
    stop_clients.set()
    for c in clients:
        c.join(WAIT)
    ended = time.time()
    check("the %d clients end" % CLIENTS, not any(c.is_alive() for c in clients))
    errors = [c.error for c in clients if c.error]
    check("no client fails", not errors, errors[:3])
    sent, connections, right = collections.Counter(), collections.Counter(), collections.Counter()
    wrong = []
    for c in clients:
        sent.update(c.sent)
        connections.update(c.connections)
        right.update(c.right)
        wrong += c.wrong
    print("     sent %d requests on %d connections in %.1f s" %
          (sum(sent.values()), sum(connections.values()), time.monotonic() - began))
    for kind, (frontend, action, outcome, _) in enumerate(KINDS):
        check("%s %s %s: %d replies as expected" % (frontend, action or "request", outcome,
                                                   right[kind]), right[kind] > 0, "none")
    check("every reply is the expected one", not wrong,
          "%d wrong, e.g. %r" % (len(wrong), wrong[:3]))
    return sent, connections, ended


def compare(prometheus, at, sent, connections):
    """What Prometheus stored at `at` against what the clients sent."""
    def stored(expr):
        return prometheus.query(expr + '{job="%s"}' % JOB, at)

    up = stored("up")
    check("Prometheus scrapes the daemon: up is 1", list(up.values()) == [1.0], up)

    requests = stored("srs_requests_total")
    for frontend, action, outcome, _ in KINDS:
        if action is None:
            continue
        got = requests.get((("action", action), ("frontend", frontend), ("outcome", outcome)))
        check("srs_requests_total{%s,%s,%s}: %d stored, as sent" %
              (frontend, action, outcome, sent[frontend, action, outcome]),
              got == sent[frontend, action, outcome], got)
    others = {labels: v for labels, v in requests.items()
              if not sent[tuple(dict(labels).get(k) for k in ("frontend", "action", "outcome"))]}
    check("the other %d series of srs_requests_total are 0" % len(others),
          not any(others.values()), {k: v for k, v in others.items() if v})

    malformed = stored("srs_malformed_requests_total")
    durations = stored("srs_request_duration_seconds_count")
    opened = stored("srs_connections_total")
    # The front ends the clients used, and any other the daemon shows (the
    # milter's, at zero).
    shown = {dict(labels)["frontend"] for labels in (*malformed, *durations, *opened)}
    for frontend in sorted(shown | {"line", "socketmap"}):
        key = (("frontend", frontend),)
        bad = sent[frontend, None, "malformed"]
        check("srs_malformed_requests_total{%s}: %d" % (frontend, bad), malformed.get(key) == bad,
              malformed.get(key))
        answered = sum(n for (f, action, _), n in sent.items() if f == frontend and action)
        check("srs_request_duration_seconds_count{%s}: %d" % (frontend, answered),
              durations.get(key) == answered, durations.get(key))
        check("srs_connections_total{%s}: %d" % (frontend, connections[frontend]),
              opened.get(key) == connections[frontend], opened.get(key))


def rose(prometheus, at, began, ended):
    """Prometheus scraped during the load: each front end's rewritten
    forwards, as stored between its start and its end, rose step by step
    and never went back."""
    for frontend in ("socketmap", "line"):
        stored = prometheus.query('srs_requests_total{job="%s",frontend="%s",action="forward",'
                                  'outcome="rewritten"}[10m]' % (JOB, frontend), at)
        samples = next(iter(stored.values()), [])
        values = [v for _, v in samples]
        during = {v for t, v in samples if began < t < ended and v > 0}
        check("%s: Prometheus stored %d rising values during the load, never one lower" %
              (frontend, len(during)),
              len(during) >= RISES and values == sorted(values), values)


def main():
    srs = os.path.abspath(sys.argv[1])
    for program in ("prometheus", "promtool"):
        if shutil.which(program) is None:
            missing("%s is not installed (Debian package: prometheus)" % program)
    tmp = tempfile.mkdtemp(prefix="srs-prometheus-")
    daemon = server = None
    try:
        sockets = {"socketmap": os.path.join(tmp, "socketmap"), "line": os.path.join(tmp, "line")}
        metrics_port, prometheus_port = free_port(), free_port()
        daemon_log = os.path.join(tmp, "srs.log")
        daemon = start([srs, "-d", "--foreground", "--log=stderr", "--secret=" + SECRET,
                        "--alias=" + SRS_DOMAIN, "--socketmap=" + sockets["socketmap"],
                        "--socket=" + sockets["line"], "--metrics=127.0.0.1:%d" % metrics_port],
                       daemon_log, tmp)

        def serves():
            if daemon.poll() is not None:
                return True
            try:
                return "Daemon started" in open(daemon_log).read() and metrics_text(metrics_port)
            except OSError:
                return False
        check("the daemon starts and serves its metrics",
              wait_until(serves) and daemon.poll() is None, tail(daemon_log))
        if failures:
            return 1

        with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
            f.write("global:\n"
                    "  scrape_interval: 1s\n"
                    "  scrape_timeout: 1s\n"
                    "scrape_configs:\n"
                    "  - job_name: %s\n"
                    "    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (JOB, metrics_port))
        prometheus_log = os.path.join(tmp, "prometheus.log")
        server = start(["prometheus", "--config.file=" + os.path.join(tmp, "prometheus.yml"),
                        "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                        "--web.listen-address=127.0.0.1:%d" % prometheus_port],
                       prometheus_log, tmp)
        prometheus = Prometheus(prometheus_port)
        # Ready, and a first scrape stored: the counters at zero.
        check("Prometheus starts and scrapes the daemon before the load",
              wait_until(lambda: server.poll() is None and prometheus.ready() and
                         prometheus.query('up{job="%s"} == 1' % JOB)), tail(prometheus_log))
        if failures:
            return 1

        began = time.time()
        sent, connections, ended = load(sockets, prometheus)

        # A request is counted before its reply goes, so the counts are
        # whole once the clients have their replies; waiting for the
        # connection processes to end as well leaves nothing in flight.
        # Then the first scrape after that must have them. Every query
        # reads that scrape: it is made at the scrape's own time.
        check("every connection process ends", wait_until(
            lambda: gauge(metrics_text(metrics_port), "srs_connection_processes") == 0))
        settled = time.time()

        def scraped_after():
            times = prometheus.query('timestamp(srs_connections_total{job="%s"})' % JOB)
            return times and max(times.values()) > settled and max(times.values())
        at = wait_until(scraped_after, interval=0.25)
        check("Prometheus scrapes the daemon after the load", at, tail(prometheus_log))
        if at:
            compare(prometheus, at, sent, connections)
            rose(prometheus, at, began, ended)

        text = metrics_text(metrics_port)
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                              text=True, timeout=WAIT)
        check("promtool check metrics accepts the exposition",
              lint.returncode == 0 and not (lint.stdout + lint.stderr).strip(),
              "status %d: %s" % (lint.returncode, (lint.stdout + lint.stderr)[:500]))

        status = stop(daemon)
        check("the daemon ends on SIGTERM", status == 0,
              "status %s: %s" % (status, tail(daemon_log)))
    finally:
        for process in (server, daemon):
            if process is not None:
                stop(process)
        shutil.rmtree(tmp, ignore_errors=True)
        print("prometheus-scrape: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
