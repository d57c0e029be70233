#!/usr/bin/env python3
"""The milter recipe of docs/postfix.md with a real Postfix: only forwarded
mail is rewritten, each forwarding domain under its own SRS domain.

    postfix_milter_test.py PATH-TO-SRS

The throwaway Postfix of postfix_e2e_test.py (its own configuration and
queue in a temporary directory, SMTP on 127.0.0.1, mail that leaves
relayed to smtp-sink), with:
  - mbox.example: a domain with a mailbox (carol, delivered to a Maildir by
    virtual(8)), a forwarded address (dave -> dave@dest.example) and a
    local alias (info -> carol), SRS domain srs.mbox.example;
  - fwd.example: forwarded whole (list -> remote@dest.example), SRS domain
    srs.fwd.example;
  - the daemon on two sockets: the milter (smtpd_milters and
    non_smtpd_milters) rewrites senders, the socketmap reverse map
    (recipient_canonical_maps) takes the bounces back; both read the same
    alias file Postfix uses (texthash:, the virtual(5) source format).

Needs root and Debian's postfix; exits 77 (skipped) without them, except
under CI (CI=true). Everything it starts is stopped at the end.
"""
import glob
import os
import pwd
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import postfix_e2e_test as e2e  # noqa: E402  (the throwaway Postfix)

from postfix_e2e_test import check, envelope, missing, send, wait_until, WAIT  # noqa: E402

SECRET = "milter-e2e-secret"
ALIASES = """\
# mbox.example holds mailboxes; two of its addresses are aliases.
dave@mbox.example   dave@dest.example
info@mbox.example   carol@mbox.example
# fwd.example is forwarded whole.
list@fwd.example    remote@dest.example
"""


class MilterInstance(e2e.Instance):
    def __init__(self, srs):
        super().__init__(srs)
        self.milter = os.path.join(self.queue, "srs", "milter")
        self.aliases = os.path.join(self.dir, "etc", "virtual")
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.mail)
        postfix = pwd.getpwnam("postfix")
        os.chown(self.mail, postfix.pw_uid, postfix.pw_gid)

    def configure(self):
        super().configure()
        with open(self.aliases, "w") as f:
            f.write(ALIASES)
        os.chmod(self.aliases, 0o644)
        postfix = pwd.getpwnam("postfix")
        main = os.path.join(self.etc, "main.cf")
        lines = open(main).read().splitlines()
        drop = ("virtual_alias_domains", "virtual_alias_maps", "sender_canonical_maps",
                "sender_canonical_classes", "mydestination", "alias_maps", "alias_database")
        lines = [l for l in lines if not l.split(" =")[0] in drop]
        lines += [
            "virtual_mailbox_domains = mbox.example",
            "virtual_mailbox_base = " + self.mail,
            "virtual_mailbox_maps = inline:{ {carol@mbox.example = carol/} }",
            "virtual_uid_maps = static:%d" % postfix.pw_uid,
            "virtual_gid_maps = static:%d" % postfix.pw_gid,
            "virtual_alias_domains = fwd.example, srs.mbox.example, srs.fwd.example",
            "virtual_alias_maps = texthash:" + self.aliases,
            # The milter rewrites senders; the socketmap takes bounces back.
            "smtpd_milters = unix:srs/milter",
            "non_smtpd_milters = unix:srs/milter",
            "milter_default_action = tempfail",
            # A classic local domain with aliases(5), to see what local(8)
            # forwarding does.
            "mydestination = local.example",
            "alias_maps = texthash:" + os.path.join(self.etc, "aliases"),
            "alias_database =",
        ]
        with open(os.path.join(self.etc, "aliases"), "w") as f:
            f.write("fwdme ivan@dest.example\n")
        with open(main, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.etc, "master.cf"), "a") as f:
            f.write("virtual unix - n n - - virtual\nlocal unix - n n - - local\n")

    def start_daemon(self, *options):
        old = os.umask(0o007)
        try:
            e2e.start("setpriv", "--reuid=nobody", "--regid=postfix", "--clear-groups",
                      self.srs, "-d", "--milter=" + self.milter, "--socketmap=" + self.socket,
                      "--alias=srs.mbox.example", "--forward-domain=fwd.example:srs.fwd.example",
                      "--local-domain=mbox.example:srs.mbox.example", "--virtual=" + self.aliases,
                      "--secret=" + SECRET, *options,
                      "--pidfile=" + self.pid_file, "--syslog=" + os.path.join(self.dir, "log"))
        finally:
            os.umask(old)

    def mailbox(self, subject, seconds=WAIT):
        """The Maildir file of carol's with this subject, or None."""
        def find():
            for name in glob.glob(os.path.join(self.mail, "carol", "new", "*")):
                text = open(name, errors="replace").read()
                if "\nSubject: " + subject + "\n" in text:
                    return text
            return None
        return wait_until(find, seconds)


def return_path(text):
    for line in (text or "").splitlines():
        if line.startswith("Return-Path: "):
            return line[len("Return-Path: "):]
    return ""


def send_codes(port, sender, recipient, subject):
    """One message; the replies to MAIL, RCPT and DATA (None when not sent)."""
    with e2e.smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
        s.ehlo("client.example")
        mail = s.mail(sender)[0]
        if mail != 250:
            return mail, None, None
        rcpt = s.rcpt(recipient)[0]
        if rcpt != 250:
            return mail, rcpt, None
        return mail, rcpt, s.data(("Subject: %s\r\n\r\nbody\r\n" % subject).encode())[0]


def srs_sender(dump, srs_domain, original):
    sender = envelope(dump or "", "X-Mail-Args").strip("<>")
    local, _, domain = original.partition("@")
    ok = (sender.startswith("SRS0=") and sender.endswith("=%s=%s@%s" % (domain, local, srs_domain)))
    return sender, ok


def main():
    srs = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        missing("needs root (Postfix is started as root and switches to its own user)")
    for program in ("postfix", "smtp-sink", "postqueue", "sendmail", "setpriv"):
        if e2e.shutil.which(program) is None:
            missing(program + " is not installed (Debian package: postfix)")
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        missing("no user postfix (Debian package: postfix)")

    pf = MilterInstance(srs)
    try:
        pf.start()
        port = pf.smtp_port

        # A mailbox here: the sender stays as it is.
        replies, data = send(port, "alice@orig.example", ["carol@mbox.example"], "to the mailbox")
        check("message to the mailbox accepted", data == 250, str((replies, data)))
        check("the mailbox's copy keeps its Return-Path",
              return_path(pf.mailbox("to the mailbox")) == "<alice@orig.example>",
              return_path(pf.mailbox("to the mailbox", 0)))
        # A local alias to the mailbox: not forwarded either.
        send(port, "alice@orig.example", ["info@mbox.example"], "to the local alias")
        check("a local alias keeps the Return-Path",
              return_path(pf.mailbox("to the local alias")) == "<alice@orig.example>",
              return_path(pf.mailbox("to the local alias", 0)))

        # A forwarded address of the mailbox domain, and the forwarded domain.
        made = {}
        for rcpt, srs_domain, subject in (("dave@mbox.example", "srs.mbox.example", "to dave"),
                                          ("list@fwd.example", "srs.fwd.example", "to the list")):
            replies, data = send(port, "alice@orig.example", [rcpt], subject)
            sender, ok = srs_sender(pf.delivered(subject), srs_domain, "alice@orig.example")
            check("mail to %s leaves with an SRS0 sender of %s" % (rcpt, srs_domain), ok,
                  sender + " " + str((replies, data)))
            made[rcpt] = sender

        # Their bounces go back to the original sender; forged ones are refused.
        for rcpt, address in made.items():
            replies, data = send(port, "", [address], "bounce via " + rcpt)
            dump = pf.delivered("bounce via " + rcpt) or ""
            check("the bounce to %s's SRS address is delivered to alice" % rcpt,
                  replies[address] == 250 and envelope(dump, "X-Rcpt-Args").startswith(
                      "<alice@orig.example>"), str((replies, data, envelope(dump, "X-Rcpt-Args"))))
            forged = address[:5] + ("x" if address[5] not in "xX" else "y") + address[6:]
            replies, _ = send(port, "", [forged], "forged via " + rcpt)
            check("a forged bounce to %s's SRS domain is refused at RCPT" % rcpt,
                  replies[forged] == 550, str(replies))

        # A mixed message: the first forwarded recipient decides, and the
        # mailbox's copy carries the same (SRS) sender: a message has one.
        replies, data = send(port, "erin@orig.example", ["carol@mbox.example", "list@fwd.example"],
                             "mixed")
        sender, ok = srs_sender(pf.delivered("mixed"), "srs.fwd.example", "erin@orig.example")
        check("a mixed message leaves rewritten under the forwarded recipient's SRS domain", ok,
              sender)
        check("its mailbox copy has the same SRS Return-Path",
              return_path(pf.mailbox("mixed")) == "<%s>" % sender, return_path(pf.mailbox("mixed", 0)))

        # A sender of our own SRS domain, and the null sender: left alone.
        replies, data = send(port, "", ["list@fwd.example"], "null sender forwarded")
        check("the null sender stays null",
              envelope(pf.delivered("null sender forwarded") or "", "X-Mail-Args") == "<>")

        # What local(8) forwards from its alias table is injected again
        # without milters: it leaves with its sender as it was. Forwarded
        # addresses belong in virtual_alias_maps (as dave's).
        send(port, "alice@orig.example", ["fwdme@local.example"], "via aliases")
        sender = envelope(pf.delivered("via aliases") or "", "X-Mail-Args")
        check("local(8) forwarding from aliases(5) passes no milter (sender unchanged)",
              sender == "<alice@orig.example>", sender + "\n" + "\n".join(
                  l for l in pf.log_tail().splitlines() if "fwdme" in l or "ivan" in l))

        # Mail submitted with sendmail passes non_smtpd_milters.
        subprocess.run(["sendmail", "-C", pf.etc, "-f", "frank@orig.example", "list@fwd.example"],
                       input="Subject: submitted\n\nbody\n", text=True, check=True, timeout=WAIT)
        sender, ok = srs_sender(pf.delivered("submitted"), "srs.fwd.example", "frank@orig.example")
        check("mail submitted with sendmail is rewritten like SMTP mail", ok, sender)

        # The daemon down: SMTP is deferred, a submitted message waits, and
        # both go out rewritten once it is back.
        if not pf.stop_daemon():
            raise RuntimeError("the srs daemon did not remove its socket within %d s of SIGTERM" % WAIT)
        codes = send_codes(port, "gina@orig.example", "list@fwd.example", "while down")
        check("SMTP while the daemon is down is deferred with 4xx (at MAIL)",
              400 <= codes[0] < 500, str(codes))
        subprocess.run(["sendmail", "-C", pf.etc, "-f", "hugo@orig.example", "list@fwd.example"],
                       input="Subject: queued while down\n\nbody\n", text=True, check=True,
                       timeout=WAIT)
        check("the submitted message is turned away by cleanup while the daemon is down",
              wait_until(lambda: pf.logged("milter-reject", "Service unavailable",
                                           "from=<hugo@orig.example>")),
              "no milter-reject for hugo@orig.example within %d s" % WAIT)
        check("nothing delivered while the daemon is down",
              pf.delivered("queued while down", 0) is None and pf.delivered("while down", 0) is None)
        pf.start_daemon()
        e2e.start("postqueue", "-c", pf.etc, "-f")
        sender, ok = srs_sender(pf.delivered("queued while down"), "srs.fwd.example",
                                "hugo@orig.example")
        check("after the restart the waiting message leaves rewritten", ok, sender)
    except Exception as e:  # a failure of the set-up itself
        check("the instance runs", False, repr(e))
    finally:
        if e2e.failures:
            print("---- maillog (end) ----\n" + pf.log_tail())
        pf.stop()
    print("postfix-milter: %d failures" % len(e2e.failures))
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())
