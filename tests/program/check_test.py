#!/usr/bin/env python3
"""srs --check against set-ups with one mistake each, and a good one.

    check_test.py PATH-TO-SRS

The good set-up is the socketmap unit's: the daemon's user (here `nobody`)
with group `postfix` and umask 007, the socket under a queue directory,
secrets, PID file and an SQLite store it owns. Each broken set-up changes
one thing and must give exactly one FAILED line, naming it, and status 1.

Needs root (to become `nobody`) and Postfix's user `postfix`. Without them
it exits with 77 (skipped) and says why, except under CI (CI=true), where
that is a failure. Everything lives in a temporary directory.
"""
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
DOMAIN = "srs.example.net"


def missing(reason):
    if os.environ.get("CI") == "true":
        print("check-test: cannot run under CI: " + reason)
        sys.exit(1)
    print("check-test: skipped: " + reason)
    sys.exit(SKIP)


class SetUp:
    """The unit's set-up in a fresh directory; a case breaks one thing."""

    def __init__(self, root):
        self.root = root
        self.nobody = pwd.getpwnam("nobody")
        self.postfix = pwd.getpwnam("postfix")
        self.queue = os.path.join(root, "queue")
        self.socket_dir = os.path.join(self.queue, "srs")
        self.socket = os.path.join(self.socket_dir, "socket")
        self.secrets = os.path.join(root, "secrets")
        self.run_dir = os.path.join(root, "run")
        self.state = os.path.join(root, "state")
        os.chmod(root, 0o755)
        os.mkdir(self.queue, 0o755)
        self.make_dir(self.socket_dir, 0o750, self.nobody.pw_uid, self.postfix.pw_gid)
        self.make_dir(self.run_dir, 0o755, self.nobody.pw_uid, self.nobody.pw_gid)
        self.make_dir(self.state, 0o750, self.nobody.pw_uid, self.nobody.pw_gid)
        with open(self.secrets, "w") as f:
            f.write("a-secret-for-the-check\n")
        os.chmod(self.secrets, 0o600)
        os.chown(self.secrets, self.nobody.pw_uid, self.nobody.pw_gid)
        self.as_root = False
        self.options = {
            "socketmap": self.socket,
            "alias": DOMAIN,
            "secretfile": self.secrets,
            "queuedir": self.queue,
            "pidfile": os.path.join(self.run_dir, "srs.pid"),
            "store": "sqlite:" + os.path.join(self.state, "senders.db"),
            "log": "stderr",
        }

    @staticmethod
    def make_dir(path, mode, uid, gid):
        os.mkdir(path)
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def command(self, srs):
        args = [srs, "--check"]
        for name, value in self.options.items():
            if value is not None:
                args.append("--%s=%s" % (name, value))
        if self.as_root:
            return args
        # As the unit starts it: User=, Group=, UMask=.
        return ["setpriv", "--reuid=nobody", "--regid=postfix", "--clear-groups"] + args


def drop(name):
    def change(s):
        s.options[name] = None
    return change


def option(name, value):
    def change(s):
        s.options[name] = value
    return change


def as_root_with(**options):
    def change(s):
        s.as_root = True
        s.options.update(options)
    return change


def root_only_secrets(s):
    # Read at start by root, then never again by the daemon's user.
    os.chown(s.secrets, 0, 0)
    s.as_root = True
    s.options.update(user="nobody", socketmap=None, socket=os.path.join(s.run_dir, "line"))


def foreign_secrets(s):
    os.chown(s.secrets, s.postfix.pw_uid, s.postfix.pw_gid)


def empty_secrets(s):
    open(s.secrets, "w").close()


def closed_socket_dir(s):
    os.chmod(s.socket_dir, 0o700)


def file_at_socket(s):
    with open(s.socket, "w") as f:
        f.write("not a socket\n")
    os.chown(s.socket, s.nobody.pw_uid, s.postfix.pw_gid)


def root_socket_dir(s):
    os.chown(s.socket_dir, 0, s.postfix.pw_gid)


def socket_outside_queue(s):
    outside = os.path.join(s.root, "elsewhere")
    SetUp.make_dir(outside, 0o750, s.nobody.pw_uid, s.postfix.pw_gid)
    s.options["socketmap"] = os.path.join(outside, "socket")


def user_instead_of_group(s):
    # --user=: the socket gets the user's own group, not postfix.
    s.as_root = True
    s.options["user"] = "nobody"


def closed_state_dir(s):
    os.chown(s.state, 0, 0)


def read_only_store(s):
    # The daemon's store made by root: the daemon's user may read it only.
    path = os.path.join(s.state, "senders.db")
    subprocess.run([sys.argv[1], "--forward", "--secret=x", "--alias=" + DOMAIN,
                    "--store=sqlite:" + path, "probe@example.org"],
                   capture_output=True, timeout=30)
    os.chown(path, 0, 0)
    os.chmod(path, 0o644)


def closed_run_dir(s):
    os.chown(s.run_dir, 0, 0)


# (name, change, what the one FAILED line must say)
CASES = [
    ("alias with a blank", option("alias", "forwarder test"),
     "SRS domain 'forwarder test': not a domain name"),
    ("alias with an empty label", option("alias", "bad..domain"),
     "SRS domain 'bad..domain': not a domain name"),
    ("no alias for socketmap", drop("alias"), "no SRS domain: --socketmap= needs --alias="),
    ("secrets only root can read, under --user", root_only_secrets,
     "secrets file '{secrets}': user 'nobody' at reload (SIGHUP): could not open file"),
    ("secrets of another user", foreign_secrets, "secrets file '{secrets}': user 'nobody'"),
    ("secrets file without a secret", empty_secrets, "secrets file '{secrets}': holds no secret"),
    ("socket directory group postfix cannot search", closed_socket_dir,
     "socket '{socket}': user 'postfix' (group 'postfix') cannot reach it: it may not search "
     "'{socket_dir}'"),
    ("socket with the user's group, not postfix", user_instead_of_group,
     "socket '{socket}': user 'postfix' (group 'postfix') cannot connect: the socket would be "
     "srwxrwx--- nobody nogroup"),
    ("socket directory the daemon cannot write", root_socket_dir,
     "socket '{socket}': user 'nobody' cannot write in '{socket_dir}'"),
    ("a file where the socket goes", file_at_socket, "socket '{socket}': something that is not a socket"),
    ("socket outside the queue directory", socket_outside_queue,
     "outside Postfix's queue directory '{queue}'"),
    ("store the daemon's user cannot make", closed_state_dir,
     "store 'sqlite:{state}/senders.db': user 'nobody' cannot use it"),
    ("store the daemon's user cannot write", read_only_store,
     "store 'sqlite:{state}/senders.db': user 'nobody' cannot use it: Database cannot be written"),
    ("store that does not answer", option("store", "redis:/nonexistent/redis.sock"),
     "store 'redis:/nonexistent/redis.sock': user 'nobody' cannot use it"),
    ("PID file directory the daemon cannot write", closed_run_dir,
     "PID file '{run_dir}/srs.pid': user 'nobody' cannot write in '{run_dir}'"),
]


def run_case(srs, change):
    root = tempfile.mkdtemp(prefix="srs-check-")
    try:
        s = SetUp(root)
        if change:
            change(s)
        old = os.umask(0o007)
        try:
            done = subprocess.run(s.command(srs), capture_output=True, text=True, timeout=120)
        finally:
            os.umask(old)
        return s, done
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    srs = sys.argv[1]
    if os.geteuid() != 0:
        missing("needs root, to check as another user")
    for need in ("nobody", "postfix"):
        try:
            pwd.getpwnam(need)
        except KeyError:
            missing("no user %r (Postfix not installed?)" % need)
    grp.getgrnam("postfix")
    if not shutil.which("setpriv"):
        missing("no setpriv")

    failures = []

    s, done = run_case(srs, None)
    out = done.stdout
    good = (done.returncode == 0 and "FAILED" not in out and "srs: check passed" in out
            and "sender_canonical_maps = socketmap:unix:srs/socket:forward\n" in out
            and "recipient_canonical_maps = socketmap:unix:srs/socket:reverse\n" in out
            and "virtual_alias_domains = %s\n" % DOMAIN in out
            and "round trip as user 'nobody'" in out and "written to the store" in out)
    print(("ok   " if good else "FAIL ") + "a good set-up passes")
    if not good:
        print(out + done.stderr)
        failures.append("good set-up")

    # Started by hand as root: --user= with --group=postfix. The check
    # passes, and the daemon started with the same options makes the socket
    # it said: one that Postfix's user reaches.
    def by_hand(s):
        s.as_root = True
        s.options.update(user="nobody", group="postfix")
    root = tempfile.mkdtemp(prefix="srs-check-")
    try:
        s = SetUp(root)
        by_hand(s)
        old = os.umask(0o022)  # root's usual umask: --group= makes the socket 0770 anyway
        try:
            checked = subprocess.run(s.command(srs), capture_output=True, text=True, timeout=120)
            # Its log on standard error: a file, not a pipe it would hold open.
            with tempfile.TemporaryFile("w+") as log:
                started = subprocess.run([a.replace("--check", "-d") for a in s.command(srs)],
                                         stdout=log, stderr=log, text=True, timeout=120)
                log.seek(0)
                started.stdout, started.stderr = log.read(), ""
        finally:
            os.umask(old)
        st = os.stat(s.socket) if os.path.exists(s.socket) else None
        reached = subprocess.run(
            ["setpriv", "--reuid=postfix", "--regid=postfix", "--clear-groups", sys.executable,
             "-c", "import socket,sys; c=socket.socket(socket.AF_UNIX); c.settimeout(10); "
                   "c.connect(sys.argv[1]); c.sendall(b'7:forward,'); print(c.recv(100))",
             s.socket], capture_output=True, text=True, timeout=60)
        ok = (checked.returncode == 0 and started.returncode == 0 and st is not None
              and oct(st.st_mode & 0o777) == "0o770" and st.st_uid == s.nobody.pw_uid
              and st.st_gid == s.postfix.pw_gid and reached.returncode == 0)
        print(("ok   " if ok else "FAIL ") + "by hand with --user= and --group=postfix: checked, "
              "started, reached by user postfix")
        if not ok:
            print(checked.stdout + started.stdout + started.stderr + reached.stdout + reached.stderr)
            failures.append("--user= with --group=")
    finally:
        try:
            pid = int(open(os.path.join(s.run_dir, "srs.pid")).read())
            os.kill(pid, 15)
        except (OSError, ValueError):
            pass
        shutil.rmtree(root, ignore_errors=True)

    for name, change, expected in CASES:
        s, done = run_case(srs, change)
        expected = expected.format(**vars(s))
        failed_lines = [line for line in done.stdout.splitlines() if line.startswith("FAILED: ")]
        ok = (done.returncode == 1 and len(failed_lines) == 1 and expected in failed_lines[0]
              and "srs: check failed: 1 problem\n" in done.stdout)
        print(("ok   " if ok else "FAIL ") + name)
        if not ok:
            print("  expected one FAILED line with: " + expected)
            print("  status %d\n%s%s" % (done.returncode, done.stdout, done.stderr))
            failures.append(name)

    if failures:
        print("check-test: %d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print("check-test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
