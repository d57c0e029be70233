#!/usr/bin/env python3
"""The daemon's counters as its metrics front end serves them.

    metrics_test.py PATH-TO-SRS

One daemon serves the line protocol, socketmap, the milter and its metrics
on unix sockets. A table of requests through every front end, each with
the reply it must get and the series it must count, is sent; the
exposition must then hold exactly those counts (and zero elsewhere), pass
Prometheus' own checker (promtool), and read the same through srs
--status. Then: counts that stay exact across many connection processes
and a SIGHUP, the summary that SIGUSR1 logs, the HTTP replies to what is
not "GET /metrics", the cap, and store errors with a real Redis server
that goes away.

Expected SRS addresses are computed here with Python's hmac and base64.
promtool (Debian's prometheus) and redis-server are needed for their parts;
without them those parts are skipped with a message, except under CI
(CI=true), where they fail.
"""
import base64
import hmac
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SECRET = "metrics-secret"
NEW_SECRET = "metrics-secret-2"
SRS_DOMAIN = "srs.example"
FWD_SRS = "srs.fwd.example"
WAIT = 30
IN_CI = os.environ.get("CI") == "true"
failures = []
skipped = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else "  [" + str(detail) + "]"))
    if not ok:
        failures.append(what)


def skip(what):
    if IN_CI:
        check(what + " (needed under CI)", False)
    else:
        print("skip " + what)
        skipped.append(what)


def stamp(days_ago=0):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
    day = int(time.time()) // 86400 - days_ago
    return alphabet[(day >> 5) & 31] + alphabet[day & 31]


def srs0(local, domain, days_ago=0, secret=SECRET, srs_domain=SRS_DOMAIN):
    ts = stamp(days_ago)
    digest = hmac.new(secret.encode(), (ts + domain + local).lower().encode(), "sha1").digest()
    return "SRS0=%s=%s=%s=%s@%s" % (base64.b64encode(digest).decode()[:6], ts, domain, local,
                                    srs_domain)


def forged(address):
    return address[:5] + ("0" if address[5] != "0" else "1") + address[6:]


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    return s


def receive_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


# ---- the three front ends, as clients ---------------------------------------

def netstring(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data + b","


def read_netstring(s):
    data = b""
    while True:
        if b":" in data:
            length, rest = data.split(b":", 1)
            if len(rest) >= int(length) + 1:
                return rest[:int(length)].decode()
        chunk = s.recv(4096)
        if not chunk:
            return None
        data += chunk


def socketmap(path, request):
    with connect(path) as s:
        s.sendall(netstring(request))
        return read_netstring(s)


def line(path, request):
    with connect(path) as s:
        s.sendall(request.encode())
        return receive_all(s).decode()


def packet(command, data=b""):
    return struct.pack(">I", len(data) + 1) + command + data


def read_packet(s):
    head = b""
    while len(head) < 4:
        chunk = s.recv(4 - len(head))
        if not chunk:
            return None, None
        head += chunk
    n = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            return None, None
        body += chunk
    return body[:1], body[1:]


def milter(path, sender, recipients, raw=None):
    """One message as Postfix's smtpd sends it (no step left out, every
    reply waited for); the sender the filter changed to, or None. `raw`
    instead sends those bytes after the negotiation and returns whether the
    filter closed the connection."""
    with connect(path) as s:
        # Version 6, every action, the protocol steps without "no reply".
        s.sendall(packet(b"O", struct.pack(">III", 6, 0x1FF, 0x3FFF)))
        read_packet(s)
        if raw is not None:
            s.sendall(raw)
            return read_packet(s) == (None, None)
        s.sendall(packet(b"M", ("<%s>" % sender).encode() + b"\0"))
        read_packet(s)
        for r in recipients:
            s.sendall(packet(b"R", ("<%s>" % r).encode() + b"\0"))
            read_packet(s)
        s.sendall(packet(b"E"))
        changed = None
        while True:
            command, data = read_packet(s)
            if command == b"e":
                changed = data.rstrip(b"\0").decode().strip("<>")
            if command in (b"c", b"t", None):
                break
        s.sendall(packet(b"Q"))
        return changed


# ---- the metrics ------------------------------------------------------------

def http(path, request):
    with connect(path) as s:
        s.sendall(request)
        return receive_all(s).decode()


def scrape(path):
    reply = http(path, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = reply.partition("\r\n\r\n")
    return head, body


SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')


def samples(body):
    """{(name, (("label", "value"), ...)): value} of an exposition."""
    out = {}
    for text in body.splitlines():
        m = SAMPLE.match(text)
        if m:
            labels = tuple(re.findall(r'(\w+)="([^"]*)"', m.group(2) or ""))
            out[(m.group(1), labels)] = float(m.group(3))
    return out


def requests(s):
    """{(frontend, action, outcome): count} of srs_requests_total."""
    return {tuple(v for _, v in labels): n for (name, labels), n in s.items()
            if name == "srs_requests_total"}


def by_front_end(s, name):
    return {labels[0][1]: n for (metric, labels), n in s.items()
            if metric == name and labels and labels[0][0] == "frontend"}


def value(s, name, labels=()):
    return s.get((name, tuple(labels)))


class Daemon:
    def __init__(self, srs, root, *options):
        self.log_path = os.path.join(root, "log")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([srs, "-d", "--foreground", "--log=stderr"] + list(options),
                                     stdout=subprocess.PIPE, stderr=self.log)
        started = self.proc.stdout.readline() + self.proc.stdout.readline()
        check("daemon started " + " ".join(o for o in options if o.startswith("--s")),
              b"Daemon started" in started, started)

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def wait_until(condition, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


# ---- the parts --------------------------------------------------------------

def table_of_requests(srs, root):
    paths = {k: os.path.join(root, k) for k in ("line", "socketmap", "milter", "metrics")}
    d = Daemon(srs, root, "--secret=" + SECRET, "--alias=" + SRS_DOMAIN,
               "--socket=" + paths["line"], "--socketmap=" + paths["socketmap"],
               "--milter=" + paths["milter"], "--metrics=" + paths["metrics"],
               "--forward-domain=fwd.example:" + FWD_SRS, "--local-domain=mbox.example")
    try:
        made = srs0("alice", "orig.example")
        expired = srs0("alice", "orig.example", days_ago=40)
        sm, ln, mi = paths["socketmap"], paths["line"], paths["milter"]
        # (front end, request, reply it must get, series it counts: (action,
        # outcome), or "malformed")
        cases = [
            ("socketmap", "forward alice@orig.example", "OK " + made, ("forward", "rewritten")),
            ("socketmap", "forward <>", "NOTFOUND ", ("forward", "null_sender")),
            ("socketmap", "forward bob@" + SRS_DOMAIN, "NOTFOUND ", ("forward", "excluded")),
            ("socketmap", "forward no-domain", "NOTFOUND ", ("forward", "unrewritable")),
            ("socketmap", "reverse " + made, "OK alice@orig.example", ("reverse", "reversed")),
            ("socketmap", "reverse " + forged(made), "NOTFOUND ", ("reverse", "forged")),
            ("socketmap", "reverse " + expired, "NOTFOUND ", ("reverse", "expired")),
            ("socketmap", "reverse SRS0=x@" + SRS_DOMAIN, "NOTFOUND ", ("reverse", "syntax")),
            ("socketmap", "reverse carol@other.example", "NOTFOUND ", ("reverse", "not_srs")),
            ("socketmap", "bogus x", "PERM unknown map 'bogus': use forward or reverse",
             "malformed"),
            ("line", "forward alice@orig.example %s\n" % SRS_DOMAIN, made + "\n",
             ("forward", "rewritten")),
            ("line", "reverse %s\n" % made, "alice@orig.example\n", ("reverse", "reversed")),
            ("line", "reverse %s\n" % forged(made), None, ("reverse", "forged")),
            ("line", "hello\n", "ERROR\n", "malformed"),
            ("milter", ("alice@orig.example", ["x@mbox.example", "list@fwd.example"]),
             srs0("alice", "orig.example", srs_domain=FWD_SRS), ("forward", "rewritten")),
            ("milter", ("alice@orig.example", ["x@mbox.example"]), None,
             ("forward", "not_forwarded")),
            ("milter", ("", ["list@fwd.example"]), None, ("forward", "null_sender")),
            ("milter", ("bob@" + FWD_SRS, ["list@fwd.example"]), None, ("forward", "excluded")),
            ("milter", packet(b"Z"), True, "malformed"),
        ]
        expected, malformed, connections = {}, {}, {}
        for front, request, reply, counted in cases:
            if front == "socketmap":
                got = socketmap(sm, request)
            elif front == "line":
                got = line(ln, request)
            elif isinstance(request, bytes):
                got = milter(mi, None, None, raw=request)
            else:
                got = milter(mi, *request)
            if front == "line" and reply is None:
                reply = got if got.startswith("ERROR: ") else "an error"
            check("%s %r answered %r" % (front, request, reply), got == reply, got)
            connections[front] = connections.get(front, 0) + 1
            if counted == "malformed":
                malformed[front] = malformed.get(front, 0) + 1
            else:
                key = (front,) + counted
                expected[key] = expected.get(key, 0) + 1

        head, body = scrape(paths["metrics"])
        check("GET /metrics: 200 with the exposition's content type",
              head.startswith("HTTP/1.1 200 OK") and
              "Content-Type: text/plain; version=0.0.4; charset=utf-8" in head, head)
        s = samples(body)
        counted = requests(s)
        wrong = {k: (counted.get(k, 0), n) for k, n in expected.items() if counted.get(k) != n}
        wrong.update({k: (n, 0) for k, n in counted.items() if n and k not in expected})
        check("srs_requests_total: exactly the table's counts, zero elsewhere", not wrong, wrong)
        check("srs_requests_total: no milter series for reverse",
              not any(k[0] == "milter" and k[1] == "reverse" for k in counted), counted.keys())
        check("srs_malformed_requests_total by front end",
              {k: v for k, v in by_front_end(s, "srs_malformed_requests_total").items() if v}
              == malformed, by_front_end(s, "srs_malformed_requests_total"))
        check("srs_connections_total by front end",
              by_front_end(s, "srs_connections_total") == connections,
              by_front_end(s, "srs_connections_total"))
        for front in ("line", "socketmap", "milter"):
            n = sum(v for k, v in expected.items() if k[0] == front)
            check("srs_request_duration_seconds_count{frontend=%s} = its requests" % front,
                  value(s, "srs_request_duration_seconds_count", [("frontend", front)]) == n,
                  value(s, "srs_request_duration_seconds_count", [("frontend", front)]))
            check("histogram +Inf bucket = count (%s)" % front,
                  value(s, "srs_request_duration_seconds_bucket",
                        [("frontend", front), ("le", "+Inf")]) == n)
        check("srs_connection_processes_limit is the default cap",
              value(s, "srs_connection_processes_limit") == 256)

        promtool = shutil.which("promtool")
        if promtool:
            run = subprocess.run([promtool, "check", "metrics"], input=body.encode(),
                                 capture_output=True, timeout=WAIT)
            check("promtool check metrics: accepted, nothing to lint",
                  run.returncode == 0 and not run.stdout.strip() and not run.stderr.strip(),
                  run.stdout + run.stderr)
        else:
            skip("promtool check metrics: promtool not installed (Debian package prometheus)")

        status = subprocess.run([srs, "--status", "--metrics=" + paths["metrics"]],
                                capture_output=True, text=True, timeout=WAIT)
        forwards = sum(n for k, n in expected.items() if k[1] == "forward")
        check("srs --status: status 0, a few lines",
              status.returncode == 0 and 3 <= len(status.stdout.splitlines()) <= 8, status)
        check("srs --status: forwards, refused bounces and malformed requests",
              ("forward: %d requests, 3 rewritten" % forwards) in status.stdout and
              "4 bounces refused (2 forged, 1 expired, 1 syntax, 0 entry missing)"
              in status.stdout and "3 malformed requests" in status.stdout, status.stdout)

        d.proc.send_signal(signal.SIGUSR1)
        check("SIGUSR1: the same summary in the log",
              wait_until(lambda: "status: failures: 0 requests deferred, 0 store errors, "
                                 "3 malformed requests" in d.log_text()), d.log_text())
        check("SIGUSR1: the daemon and its metrics serve on",
              d.proc.poll() is None and scrape(paths["metrics"])[0].startswith("HTTP/1.1 200"))

        # Everything but GET /metrics is refused, and a head too long too.
        for request, status_line in [
                (b"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"),
                (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed"),
                (b"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"),
                (b"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"),
                (b"GET /metrics HTTP/1.1\r\nX: " + b"y" * 9000 + b"\r\n\r\n",
                 "HTTP/1.1 400 Bad Request")]:
            got = http(paths["metrics"], request)
            check("HTTP %r -> %s" % (request[:24], status_line), got.startswith(status_line),
                  got[:80])
    finally:
        d.stop()


def many_processes_and_reload(srs, root):
    """Requests from many connection processes at once, with a reload (a
    new secret) in their midst: none is lost or counted twice, and the
    counts from before the reload stay."""
    secrets = os.path.join(root, "secrets")
    with open(secrets, "w") as f:
        f.write(SECRET + "\n")
    os.chmod(secrets, 0o600)
    ln, metrics = os.path.join(root, "line2"), os.path.join(root, "metrics2")
    d = Daemon(srs, root, "--secretfile=" + secrets, "--socket=" + ln, "--metrics=" + metrics)
    try:
        threads, per_thread = 8, 40
        sent = {"forward": 0, "reverse": 0, "bad": 0}
        lock = threading.Lock()
        made = srs0("alice", "orig.example")
        reload_at = threading.Barrier(threads + 1)

        def client(n):
            counts = {"forward": 0, "reverse": 0, "bad": 0}
            for i in range(per_thread):
                if i == per_thread // 2:
                    reload_at.wait(WAIT)
                    reload_at.wait(WAIT)
                kind = ("forward", "reverse", "forward", "bad")[i % 4]
                request = {"forward": "forward u%d.%d@orig.example %s\n" % (n, i, SRS_DOMAIN),
                           "reverse": "reverse %s\n" % made,
                           "bad": "nonsense\n"}[kind]
                if line(ln, request) != "":
                    counts[kind] += 1
            with lock:
                for k, v in counts.items():
                    sent[k] += v

        workers = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
        for w in workers:
            w.start()
        reload_at.wait(WAIT)
        before = requests(samples(scrape(metrics)[1]))
        with open(secrets, "w") as f:
            f.write(NEW_SECRET + "\n" + SECRET + "\n")
        d.proc.send_signal(signal.SIGHUP)
        check("SIGHUP: reloaded", wait_until(lambda: "reloaded: 2 secrets" in d.log_text()),
              d.log_text())
        reload_at.wait(WAIT)
        for w in workers:
            w.join(WAIT * 4)
        s = samples(scrape(metrics)[1])
        counted = requests(s)
        total = threads * per_thread
        check("every request answered", sum(sent.values()) == total, sent)
        check("counts before the reload were kept (%d forwards then)"
              % before.get(("line", "forward", "rewritten"), 0),
              before.get(("line", "forward", "rewritten"), 0) == sent["forward"] // 2, before)
        check("forwards counted exactly across %d processes and a reload" % total,
              counted.get(("line", "forward", "rewritten")) == sent["forward"], counted)
        check("reverses counted exactly (old secret still valid)",
              counted.get(("line", "reverse", "reversed")) == sent["reverse"], counted)
        check("malformed requests counted exactly",
              by_front_end(s, "srs_malformed_requests_total").get("line") == sent["bad"])
        check("connections counted exactly",
              by_front_end(s, "srs_connections_total").get("line") == total)
        check("srs_reloads_total: one success, no failure",
              value(s, "srs_reloads_total", [("result", "success")]) == 1 and
              value(s, "srs_reloads_total", [("result", "failure")]) == 0)
        check("srs_secrets after the reload", value(s, "srs_secrets") == 2)
        # A reload that fails is counted as such.
        with open(secrets, "w") as f:
            f.write("")
        d.proc.send_signal(signal.SIGHUP)
        check("a failed reload is counted",
              wait_until(lambda: value(samples(scrape(metrics)[1]), "srs_reloads_total",
                                       [("result", "failure")]) == 1))
    finally:
        d.stop()


def cap_full(srs, root):
    """Two connection processes at most, both held by clients that send
    nothing: a third client is served once the longest waiting is ended."""
    ln, metrics = os.path.join(root, "line3"), os.path.join(root, "metrics3")
    d = Daemon(srs, root, "--secret=" + SECRET, "--socket=" + ln, "--metrics=" + metrics,
               "--maxchildren=2")
    try:
        idle = [connect(ln), connect(ln)]
        check("two connection processes running",
              wait_until(lambda: value(samples(scrape(metrics)[1]),
                                       "srs_connection_processes") == 2))
        time.sleep(0.5)  # they have waited long enough to be ended for room
        got = line(ln, "forward alice@orig.example %s\n" % SRS_DOMAIN)
        check("a third client is served", got == srs0("alice", "orig.example") + "\n", got)
        s = samples(scrape(metrics)[1])
        check("srs_connection_cap_full_total counts the full cap once",
              value(s, "srs_connection_cap_full_total") == 1, s)
        check("srs_connections_ended_for_room_total: one",
              value(s, "srs_connections_ended_for_room_total") == 1)
        for c in idle:
            c.close()
    finally:
        d.stop()


def store_errors(srs, root):
    """Database mode with a real Redis server that goes away: the forward
    is deferred (TEMP) and counted as a store error."""
    redis = shutil.which("redis-server")
    if not redis:
        skip("store errors: redis-server not installed")
        return
    sock = os.path.join(root, "redis.sock")
    server = subprocess.Popen([redis, "--port", "0", "--unixsocket", sock, "--save", "",
                               "--appendonly", "no", "--dir", root],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = None
    try:
        check("redis-server ready", wait_until(lambda: os.path.exists(sock)))
        sm, metrics = os.path.join(root, "socketmap4"), os.path.join(root, "metrics4")
        d = Daemon(srs, root, "--secret=" + SECRET, "--alias=" + SRS_DOMAIN,
                   "--socketmap=" + sm, "--metrics=" + metrics, "--store=redis:" + sock)
        got = socketmap(sm, "forward alice@orig.example")
        check("database mode: a forward", got is not None and got.startswith("OK SRS0="), got)
        server.terminate()
        server.wait(WAIT)
        got = socketmap(sm, "forward bob@orig.example")
        check("store gone: the forward is deferred", got is not None and got.startswith("TEMP "),
              got)
        s = samples(scrape(metrics)[1])
        check("counted as a store error of kind 'error'",
              value(s, "srs_store_errors_total", [("kind", "error")]) == 1 and
              requests(s).get(("socketmap", "forward", "store_error")) == 1 and
              requests(s).get(("socketmap", "forward", "rewritten")) == 1, requests(s))
    finally:
        if d:
            d.stop()
        if server.poll() is None:
            server.kill()
            server.wait()


def documented_configuration(srs, root):
    """The scrape configuration and the alerting rules of docs/monitoring.md,
    as an administrator would copy them, through promtool."""
    promtool = shutil.which("promtool")
    if not promtool:
        skip("docs/monitoring.md through promtool: promtool not installed")
        return
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                       "monitoring.md")
    with open(doc) as f:
        text = f.read()

    def block(heading):
        section = text.split("## " + heading, 1)[1].split("\n## ", 1)[0]
        lines = [l[4:] for l in section.splitlines() if l.startswith("    ") or not l.strip()]
        return "\n".join(lines).strip("\n") + "\n"

    rules = os.path.join(root, "rules.yml")
    with open(rules, "w") as f:
        f.write(block("Alerting rules worth having"))
    config = os.path.join(root, "prometheus.yml")
    with open(config, "w") as f:
        f.write(block("Scrape configuration") + "rule_files: [%s]\n" % rules)
    for what, command in [("rules", [promtool, "check", "rules", rules]),
                          ("scrape configuration", [promtool, "check", "config", config])]:
        run = subprocess.run(command, capture_output=True, text=True, timeout=WAIT)
        check("docs/monitoring.md: promtool accepts the " + what,
              run.returncode == 0 and "SUCCESS" in run.stdout, run.stdout + run.stderr)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    srs = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="srs-metrics-")
    os.chmod(root, 0o755)
    try:
        for part in (table_of_requests, many_processes_and_reload, cap_full, store_errors,
                     documented_configuration):
            part(srs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
