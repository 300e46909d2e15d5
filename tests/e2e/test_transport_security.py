#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Passwords and certificates on the wire, against real servers: the
recording SMTP server (with and without STARTTLS, with AUTH) and Dovecot
(with and without TLS), driven through build/kelmora_sendtool,
build/kelmora_fetchtool and build/kelmora.

A password may go without TLS only to this machine's own address. To show
that a server elsewhere gets no login, the servers and the client run in a
private network namespace whose loopback device also carries 10.77.0.1: an
address that is not loopback, yet reaches nothing outside the namespace.
Each such case re-runs this file inside `unshare --net` and reports what it
saw as one JSON line; the assertions stay here, outside.

Certificates are made at test time (self-signed, for localhost, 127.0.0.1
and 10.77.0.1); the tools trust them through --ca-file, so the check stays
on."""

import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (puts tests/servers on sys.path)
from dovecot import Dovecot  # noqa: E402
from mail_world import MailWorld, japanese_message  # noqa: E402
from smtp_recorder import SmtpRecorder  # noqa: E402

# aiosmtpd reports every refused TLS handshake with a traceback; those are
# the cases under test here.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

SENDTOOL = os.path.join(harness.BUILD, "kelmora_sendtool")
FETCHTOOL = os.path.join(harness.BUILD, "kelmora_fetchtool")
OUTSIDE = "10.77.0.1"  # exists only inside the private namespace
SECRET = "S3cr3t-pw"
PYTHON = "/usr/bin/python3"


def make_certificate(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:%s" % OUTSIDE],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o644)  # Dovecot's login processes do not run as root
    return cert, key


def send(tmp, server, ca_file=None):
    """One SendMail through the send tool: (exit code, printed result)."""
    items = os.path.join(tmp, "rcpt.txt")
    with open(items, "w") as f:
        f.write("a@example.net\n")
    body = os.path.join(tmp, "body.txt")
    with open(body, "w") as f:
        f.write("body\n")
    argv = [SENDTOOL, "send", "--server", server, "--from", "owner@example.org", "--subject", "s",
            "--body-file", body, "--recipients-file", items, "--log-folder", tmp,
            "--connect-timeout", "5", "--timeout", "30"]
    if ca_file:
        argv += ["--ca-file", ca_file]
    proc = subprocess.run(argv, capture_output=True, timeout=90)
    return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace").strip()


def fetch(folder, server, user, password, ca_file=None):
    """One RcvMail through the fetch tool: (exit code, printed lines)."""
    os.makedirs(folder, exist_ok=True)
    argv = [FETCHTOOL, "fetch", "--server", server, "--user", user, "--password", password, "--folder", folder,
            "--connect-timeout", "5", "--timeout", "30"]
    if ca_file:
        argv += ["--ca-file", ca_file]
    proc = subprocess.run(argv, capture_output=True, timeout=90)
    return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace").strip()


def new_log_lines(server, before, needle, timeout=3.0):
    """The lines of the server's log after the first `before` characters
    that hold `needle`, waiting (bounded) for the log to catch up."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [l for l in server.log_text()[len(before):].splitlines() if needle in l]
        if lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.1)


# ---- cases run inside the private network namespace ----

def netns_smtp(tmp, cert, key):
    """SMTP AUTH to a server that is not loopback: refused without TLS,
    allowed by the opt-out, over STARTTLS with a trusted certificate only."""
    seen = {}
    recorders = []

    def recorder(name, **kwargs):
        rec = SmtpRecorder(os.path.join(tmp, name), auth="club:" + SECRET, **kwargs)
        rec.start()
        recorders.append(rec)
        return rec

    try:
        plain = recorder("plain", host=OUTSIDE, auth_without_tls=True)
        code, out = send(tmp, "smtp://club:%s@%s:%d" % (SECRET, OUTSIDE, plain.port))
        seen["refused"] = [code, out, list(plain.logins), len(plain.messages())]
        code, out = send(tmp, "smtp://club:%s@%s:%d?plain-login=yes" % (SECRET, OUTSIDE, plain.port))
        seen["opted_out"] = [code, out, list(plain.logins), len(plain.messages())]

        local = recorder("local", host="127.0.0.1", auth_without_tls=True)
        code, out = send(tmp, "smtp://club:%s@127.0.0.1:%d" % (SECRET, local.port))
        seen["loopback"] = [code, out, list(local.logins), len(local.messages())]

        tls = recorder("tls", host=OUTSIDE, tls_cert=cert, tls_key=key)
        code, out = send(tmp, "smtp://club:%s@%s:%d" % (SECRET, OUTSIDE, tls.port))
        seen["untrusted"] = [code, out, list(tls.logins), len(tls.messages())]
        code, out = send(tmp, "smtp://club:%s@%s:%d" % (SECRET, OUTSIDE, tls.port), ca_file=cert)
        seen["trusted"] = [code, out, list(tls.logins), [m["tls"] for m in tls.messages()]]
    finally:
        for rec in recorders:
            rec.stop()
    return seen


def netns_pop3(tmp, cert, key):
    """POP3 login to a server that is not loopback: refused without TLS,
    allowed by the opt-out, over STLS and pop3s with a trusted certificate."""
    seen = {}
    with Dovecot(listen=OUTSIDE) as plain:
        plain.add_user("alice", SECRET)
        plain.deliver("alice", b"Subject: one\r\n\r\none\r\n")
        before = plain.log_text()
        code, out = fetch(os.path.join(tmp, "r1"), "%s:%d" % (OUTSIDE, plain.pop3_port), "alice", SECRET)
        new_log_lines(plain, before, "Disconnected")  # the login process has had its say
        logged_in = bool([l for l in plain.log_text()[len(before):].splitlines() if "user=<alice>" in l])
        seen["refused"] = [code, out, logged_in, len(plain.mailbox("alice"))]
        code, out = fetch(os.path.join(tmp, "r2"), "%s:%d?plain-login=yes" % (OUTSIDE, plain.pop3_port), "alice",
                          SECRET)
        seen["opted_out"] = [code, out, len(plain.mailbox("alice"))]
    with Dovecot(listen=OUTSIDE, tls_cert=cert, tls_key=key) as tls:
        tls.add_user("alice", SECRET)
        tls.deliver("alice", b"Subject: two\r\n\r\ntwo\r\n")
        code, out = fetch(os.path.join(tmp, "r3"), "%s:%d" % (OUTSIDE, tls.pop3_port), "alice", SECRET)
        seen["untrusted"] = [code, out, len(tls.mailbox("alice"))]
        before = tls.log_text()
        code, out = fetch(os.path.join(tmp, "r4"), "%s:%d" % (OUTSIDE, tls.pop3_port), "alice", SECRET, ca_file=cert)
        logins = new_log_lines(tls, before, "Login: user=<alice>")
        seen["stls"] = [code, out, logins, len(tls.mailbox("alice"))]
        tls.deliver("alice", b"Subject: three\r\n\r\nthree\r\n")
        code, out = fetch(os.path.join(tmp, "r5"), "pop3s://%s:%d" % (OUTSIDE, tls.pop3s_port), "alice", SECRET,
                          ca_file=cert)
        seen["pop3s"] = [code, out, len(tls.mailbox("alice"))]
    return seen


LIST_MASTER = "1,club@example.test,members.txt,[club],members.txt,club@example.test,%s,,[club],,,,,,,\n"


def netns_kelmora(tmp, cert, key):
    """The whole program: a list post whose SMTP server is not loopback and
    offers no STARTTLS. The refusal lands in the main log."""
    with MailWorld({"members.txt": "1,taro@example.test,pw1\n2,hanako@example.test,pw2\n",
                    "Kelmora.ini": ",,1,0,0,0,0,0,9,10,POP3_SERVER/club/clubpw\n0,0,0,0,0\n"},
                   kelmora_bin=harness.BIN, host=OUTSIDE, auth="club:" + SECRET, auth_without_tls=True) as w:
        w.write("Master.txt", LIST_MASTER % ("smtp://club:%s@%s:%d" % (SECRET, OUTSIDE, w.smtp.port)))
        w.deliver(japanese_message("taro@example.test", "club@example.test", "[club] 集合", "本文"))
        r = w.run()
        return {"code": r.returncode, "output": (r.stdout + r.stderr).decode("utf-8", "replace"),
                "log": w.main_log(), "logins": w.smtp.logins, "sent": len(w.sent())}


NETNS_CASES = {"smtp": netns_smtp, "pop3": netns_pop3, "kelmora": netns_kelmora}


def run_netns_case(name, cert, key):
    """Runs one case inside a new network namespace; returns its report."""
    script = ("ip link set lo up && ip addr add %s/32 dev lo && exec %s %s --netns-case %s %s %s"
              % (OUTSIDE, PYTHON, os.path.abspath(__file__), name, cert, key))
    proc = subprocess.run(["unshare", "--net", "--", "sh", "-c", script], capture_output=True, timeout=300)
    lines = proc.stdout.decode("utf-8", "replace").strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise AssertionError("namespace case %s failed (%d): %s %s" % (name, proc.returncode, lines,
                                                                     proc.stderr.decode("utf-8", "replace")))
    return json.loads(lines[-1])


def netns_available():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    proc = subprocess.run(["unshare", "--net", "--", "sh", "-c", "ip link set lo up"], capture_output=True,
                          timeout=30)
    return proc.returncode == 0


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed to make a test certificate")
class SecurityCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelmora-tls-")
        os.chmod(self.tmp, 0o755)  # Dovecot reads the certificate here
        self.cert, self.key = make_certificate(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assertNoSecret(self, *texts):
        for text in texts:
            self.assertNotIn(SECRET, str(text))


class CertificateTest(SecurityCase):
    """On loopback: certificates are checked for STARTTLS, smtps, STLS and
    pop3s; a trusted certificate passes; verify=no turns the check off."""

    def test_smtp_checks_the_certificate_of_starttls_and_smtps(self):
        rec = SmtpRecorder(os.path.join(self.tmp, "rec"), tls_cert=self.cert, tls_key=self.key)
        rec.start()
        try:
            code, out = send(self.tmp, "127.0.0.1:%d" % rec.port)
            self.assertEqual(code, 1, out)
            self.assertIn("certificate", out)
            self.assertIn("verify=no", out)
            self.assertEqual(rec.messages(), [])

            code, out = send(self.tmp, "127.0.0.1:%d" % rec.port, ca_file=self.cert)
            self.assertEqual((code, out), (0, ""))
            code, out = send(self.tmp, "smtp://localhost:%d" % rec.port, ca_file=self.cert)
            self.assertEqual((code, out), (0, ""))
            code, out = send(self.tmp, "127.0.0.1:%d?verify=no" % rec.port)
            self.assertEqual((code, out), (0, ""))
            self.assertEqual([m["tls"] for m in rec.wait_for(3)], [True, True, True])
        finally:
            rec.stop()
        implicit = SmtpRecorder(os.path.join(self.tmp, "implicit"), tls_cert=self.cert, tls_key=self.key,
                                implicit_tls=True)
        implicit.start()
        try:
            code, out = send(self.tmp, "smtps://127.0.0.1:%d" % implicit.port, ca_file=self.cert)
            self.assertEqual((code, out), (0, ""))
            code, out = send(self.tmp, "smtps://127.0.0.1:%d?verify=no" % implicit.port)
            self.assertEqual((code, out), (0, ""))
            self.assertEqual(len(implicit.wait_for(2)), 2)
        finally:
            implicit.stop()

    def test_pop3_checks_the_certificate_of_stls_and_pop3s(self):
        with Dovecot(tls_cert=self.cert, tls_key=self.key) as server:
            server.add_user("alice", SECRET)
            server.deliver("alice", b"Subject: one\r\n\r\none\r\n")
            code, out = fetch(os.path.join(self.tmp, "r1"), "127.0.0.1:%d" % server.pop3_port, "alice", SECRET)
            self.assertEqual(code, 1, out)
            self.assertIn("TLS failed", out)
            self.assertIn("certificate", out)
            self.assertEqual(len(server.mailbox("alice")), 1)

            before = server.log_text()
            code, out = fetch(os.path.join(self.tmp, "r2"), "127.0.0.1:%d" % server.pop3_port, "alice", SECRET,
                              ca_file=self.cert)
            self.assertEqual(code, 0, out)
            self.assertEqual(len(out.splitlines()), 1, out)
            logins = new_log_lines(server, before, "Login: user=<alice>")
            self.assertEqual(len(logins), 1, server.log_text())
            self.assertIn("TLS", logins[0])  # STLS before the password

            server.deliver("alice", b"Subject: two\r\n\r\ntwo\r\n")
            code, out = fetch(os.path.join(self.tmp, "r3"), "pop3s://127.0.0.1:%d" % server.pop3s_port, "alice",
                              SECRET, ca_file=self.cert)
            self.assertEqual((code, len(out.splitlines())), (0, 1), out)
            server.deliver("alice", b"Subject: three\r\n\r\nthree\r\n")
            code, out = fetch(os.path.join(self.tmp, "r4"), "pop3s://127.0.0.1:%d?verify=no" % server.pop3s_port,
                              "alice", SECRET)
            self.assertEqual((code, len(out.splitlines())), (0, 1), out)
            self.assertEqual(server.mailbox("alice"), [])


class SecretInTextsTest(SecurityCase):
    def test_malformed_smtp_server_string_keeps_its_password_out_of_log_and_output(self):
        with MailWorld({"members.txt": "1,taro@example.test,pw1\n",
                        "Kelmora.ini": ",,1,0,0,0,0,0,9,10,POP3_SERVER/club/clubpw\n0,0,0,0,0\n"},
                       kelmora_bin=harness.BIN) as w:
            w.write("Master.txt", LIST_MASTER % ("smtp://club:%s@127.0.0.1:%dx" % (SECRET, w.smtp.port)))
            w.deliver(japanese_message("taro@example.test", "club@example.test", "[club] 集合", "本文"))
            r = w.run()
            self.assertEqual(r.returncode, 3, r.stderr)  # the failed send is logged
            log = w.main_log()
            self.assertIn("ＢＣＣでの転送エラー", log)
            self.assertIn("smtp://club:***@127.0.0.1:%dx" % w.smtp.port, log)
            self.assertNoSecret(log, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"))
            for root, _, names in os.walk(w.path("log")):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        self.assertNotIn(SECRET.encode(), f.read(), name)
            self.assertEqual(w.sent(), [])


@unittest.skipUnless(netns_available(), "needs unshare --net (root)")
class NotLoopbackTest(SecurityCase):
    """A server at 10.77.0.1 inside a private network namespace."""

    def test_smtp_login_needs_tls_unless_allowed(self):
        seen = run_netns_case("smtp", self.cert, self.key)
        code, out, logins, sent = seen["refused"]
        self.assertEqual((code, logins, sent), (1, [], 0), out)
        self.assertIn("smtp://club@%s:" % OUTSIDE, out)
        self.assertIn("login refused", out)
        self.assertIn("plain-login=yes", out)
        code, out, logins, sent = seen["opted_out"]
        self.assertEqual((code, out, logins, sent), (0, "", [["club", False]], 1))
        code, out, logins, sent = seen["loopback"]
        self.assertEqual((code, out, logins, sent), (0, "", [["club", False]], 1))
        code, out, logins, sent = seen["untrusted"]
        self.assertEqual((code, logins, sent), (1, [], 0), out)
        self.assertIn("certificate", out)
        code, out, logins, tls = seen["trusted"]
        self.assertEqual((code, out, logins, tls), (0, "", [["club", True]], [True]))
        self.assertNoSecret(seen)

    def test_pop3_login_needs_tls_unless_allowed(self):
        seen = run_netns_case("pop3", self.cert, self.key)
        code, out, logged_in, left = seen["refused"]
        self.assertEqual((code, logged_in, left), (1, False, 1), out)
        self.assertIn("POP3 %s:" % OUTSIDE, out)
        self.assertIn("login refused", out)
        code, out, left = seen["opted_out"]
        self.assertEqual((code, len(out.splitlines()), left), (0, 1, 0), out)
        code, out, left = seen["untrusted"]
        self.assertEqual((code, left), (1, 1), out)
        self.assertIn("certificate", out)
        code, out, logins, left = seen["stls"]
        self.assertEqual((code, len(logins), left), (0, 1, 0), out)
        self.assertIn("TLS", logins[0])
        code, out, left = seen["pop3s"]
        self.assertEqual((code, left), (0, 0), out)
        self.assertNoSecret(seen)

    def test_the_program_logs_a_refused_login(self):
        seen = run_netns_case("kelmora", self.cert, self.key)
        self.assertEqual(seen["code"], 3, seen["output"])  # the refused login is logged
        self.assertEqual((seen["logins"], seen["sent"]), ([], 0))
        lines = [l for l in seen["log"].splitlines() if "ＢＣＣでの転送エラー" in l]
        self.assertEqual(len(lines), 1, seen["log"])
        self.assertIn("smtp://club@%s:" % OUTSIDE, lines[0])
        self.assertIn("login refused", lines[0])
        self.assertNoSecret(seen)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--netns-case":
        work = tempfile.mkdtemp(prefix="kelmora-netns-")
        os.chmod(work, 0o755)
        try:
            report = NETNS_CASES[sys.argv[2]](work, sys.argv[3], sys.argv[4])
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(json.dumps(report, ensure_ascii=False))
        sys.exit(0)
    harness.main()
