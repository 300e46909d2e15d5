#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""SendMail against a real SMTP server on loopback (the recording server in
tests/servers), driven through build/kelmora_sendtool: blind copies, partial
refusal, failures, transaction sizes, attachments and the read side."""

import email
import email.policy
import json
import os
import select
import socket
import subprocess
import sys
import shutil
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (puts tests/servers on sys.path)
from smtp_recorder import SmtpRecorder  # noqa: E402

TOOL = os.path.join(harness.BUILD, "kelmora_sendtool")
SUBJECT = "[テスト:0007(3)] 会議のお知らせ①～髙橋"
BODY = "メンバー各位\r\n本文です①\r\n.\r\n.dot line\r\n"


def free_port():
    """A loopback port nobody listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class SendToolCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelmora-smtp-")
        self.program = os.path.join(self.tmp, "program")
        os.makedirs(self.program)
        self.recorders = []

    def tearDown(self):
        for rec in self.recorders:
            rec.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def recorder(self, **kwargs):
        rec = SmtpRecorder(os.path.join(self.tmp, "rec%d" % len(self.recorders)), **kwargs)
        rec.start()
        self.recorders.append(rec)
        return rec

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def send(self, server, items, subject=SUBJECT, body=BODY, attachments=None, extra=()):
        recipients = self.write("recipients.txt", "\n".join(items) + "\n")
        body_file = self.write("body.txt", body)
        argv = [TOOL, "send", "--server", server, "--from", "owner@example.org", "--subject", subject,
                "--body-file", body_file, "--recipients-file", recipients, "--log-folder", self.program,
                "--connect-timeout", "5", "--timeout", "60"] + list(extra)
        if attachments:
            argv += ["--attachments", "\t".join(attachments)]
        proc = subprocess.run(argv, capture_output=True, timeout=120)
        out = proc.stdout.decode("utf-8").rstrip("\n")
        return proc.returncode, out

    def main_log(self):
        path = os.path.join(self.program, "log", "Kelmoralog.txt")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return [line for line in f.read().decode("cp932").split("\r\n") if line]


class DeliveryTest(SendToolCase):
    def test_blind_copies_partial_refusal_subject_and_attachments(self):
        rec = self.recorder(refuse=["refused@example.net"])
        pdf = bytes(range(256)) * 300 + b"\r\n.\r\n\x00end"
        att1 = self.write("議事録①.pdf", pdf)
        att2 = self.write("notes.txt", "テキスト添付\r\n")
        items = ["list@example.org", "bcc", "a@example.net", "refused@example.net", "b@example.net",
                 ">Message-ID: Kelmora", ">Reply-To: list@example.org"]
        code, out = self.send("127.0.0.1:%d" % rec.port, items, attachments=[att1, att2])
        self.assertEqual((code, out), (0, ""))
        msgs = rec.wait_for(1, timeout=10)
        self.assertEqual(len(msgs), 1)
        m = msgs[0]
        self.assertEqual(m["mail_from"], "owner@example.org")
        # The visible recipient is delivered too; the refused one is not.
        self.assertEqual(sorted(m["rcpt_tos"]), ["a@example.net", "b@example.net", "list@example.org"])
        raw = m["content"]
        self.assertNotIn(b"a@example.net", raw)
        self.assertNotIn(b"b@example.net", raw)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertIsNone(msg["Bcc"])
        self.assertEqual(str(msg["To"]), "list@example.org")
        self.assertEqual(str(msg["Subject"]), SUBJECT)
        # Header items add nothing: a message carries only the program's own headers.
        self.assertIsNone(msg["Reply-To"])
        self.assertRegex(str(msg["Message-ID"]), r"^<Kelmora\.[^@<>\s]+@example\.org>$")
        self.assertIsNotNone(msg["Date"])
        self.assertEqual(msg.get_body(("plain",)).get_content().replace("\r\n", "\n"), BODY.replace("\r\n", "\n"))
        attachments = {a.get_filename(): a.get_payload(decode=True) for a in msg.iter_attachments()}
        self.assertEqual(attachments["議事録①.pdf"], pdf)
        self.assertEqual(attachments["notes.txt"], "テキスト添付\r\n".encode("utf-8"))
        log = self.main_log()
        self.assertEqual(len(log), 1, log)
        self.assertIn("<refused@example.net>", log[0])
        self.assertIn("550", log[0])

        # The same message read back by the reception side.
        recv = os.path.join(self.tmp, "receive")
        os.makedirs(recv)
        shutil.copy(os.path.join(rec.directory, m["name"] + ".eml"), os.path.join(recv, "m.eml"))
        proc = subprocess.run([TOOL, "read", "--folder", recv, "--name", "m.eml", "--json"],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        items = json.loads(proc.stdout.decode("utf-8"))["items"]
        self.assertEqual(items[0], "To: <list@example.org>")
        self.assertEqual(items[1], "From: <owner@example.org>")
        self.assertEqual(items[2], "Subject: " + SUBJECT)
        self.assertEqual(items[3], "Body: " + BODY)
        files = [i[len("File: "):] for i in items if i.startswith("File: ")]
        self.assertEqual([os.path.basename(f) for f in files], ["議事録①.pdf", "notes.txt"])
        with open(files[0], "rb") as f:
            self.assertEqual(f.read(), pdf)

    def test_group_visible_recipient_is_not_delivered(self):
        rec = self.recorder()
        code, out = self.send("smtp://127.0.0.1:%d" % rec.port,
                              ["@テストML", "bcc", "x@example.net", "y@example.net", ">Message-ID: Kelmora"])
        self.assertEqual((code, out), (0, ""))
        m = rec.wait_for(1)[0]
        self.assertEqual(sorted(m["rcpt_tos"]), ["x@example.net", "y@example.net"])
        msg = email.message_from_bytes(m["content"], policy=email.policy.default)
        to = msg["To"]
        self.assertEqual(len(to.groups), 1)
        self.assertEqual(to.groups[0].display_name, "テストML")
        self.assertEqual(to.groups[0].addresses, ())

    def test_large_list_goes_in_transactions_of_at_most_100(self):
        rec = self.recorder()
        members = ["m%d@example.net" % i for i in range(1, 251)]
        code, out = self.send("127.0.0.1:%d" % rec.port, ["@members", "bcc"] + members + [">Message-ID: Kelmora"])
        self.assertEqual((code, out), (0, ""))
        msgs = rec.wait_for(3)
        self.assertEqual(len(msgs), 3)
        for m in msgs:
            self.assertLessEqual(len(m["rcpt_tos"]), 100)
        reached = [a for m in msgs for a in m["rcpt_tos"]]
        self.assertEqual(sorted(reached), sorted(members))

    def test_server_limit_452_still_reaches_everyone(self):
        rec = self.recorder(max_rcpt=50)
        members = ["m%d@example.net" % i for i in range(1, 251)]
        code, out = self.send("127.0.0.1:%d" % rec.port, ["list@example.org", "bcc"] + members)
        self.assertEqual((code, out), (0, ""))
        msgs = rec.wait_for(6)
        reached = [a for m in msgs for a in m["rcpt_tos"]]
        self.assertEqual(sorted(reached), sorted(members + ["list@example.org"]))
        for m in msgs:
            self.assertLessEqual(len(m["rcpt_tos"]), 50)
        self.assertEqual(self.main_log(), [])


class PipeliningTest(SendToolCase):
    """A server that announces PIPELINING gets each transaction's envelope
    and DATA in one piece; the replies are still applied one by one."""

    def batches(self, rec):
        """Every received chunk that starts a transaction, as its command lines."""
        out = []
        for connection in rec.chunks:
            for chunk in connection:
                if chunk.startswith(b"MAIL FROM:"):
                    out.append(chunk.decode("ascii").split("\r\n")[:-1])
        return out

    def test_envelope_and_data_arrive_in_one_batch(self):
        rec = self.recorder(pipelining=True, refuse=["m3@example.net"], max_rcpt=4)
        members = ["m%d@example.net" % i for i in range(1, 8)]
        code, out = self.send("127.0.0.1:%d" % rec.port, ["list@example.org", "bcc"] + members)
        self.assertEqual((code, out), (0, ""))
        msgs = rec.wait_for(2)
        reached = sorted(a for m in msgs for a in m["rcpt_tos"])
        expected = sorted(["list@example.org"] + [m for m in members if m != "m3@example.net"])
        self.assertEqual(reached, expected)
        batches = self.batches(rec)
        self.assertGreaterEqual(len(batches), 2, batches)
        first = batches[0]
        # MAIL FROM, every RCPT TO of the transaction and DATA: one write.
        self.assertEqual(first[0], "MAIL FROM:<owner@example.org>")
        self.assertEqual(first[-1], "DATA")
        self.assertEqual([c for c in first[1:-1] if not c.startswith("RCPT TO:<")], [])
        self.assertEqual(len(first), 8 + 2, first)
        # The refused recipient is logged with its own reply; the ones over
        # the limit (452) went in the next transaction, none twice.
        self.assertEqual(len(reached), len(set(reached)))
        log = self.main_log()
        self.assertEqual(len(log), 1, log)
        self.assertIn("<m3@example.net>", log[0])
        self.assertIn("550", log[0])

    def test_without_pipelining_commands_wait_for_their_replies(self):
        rec = self.recorder()
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net", "bcc", "b@example.net"])
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(len(rec.wait_for(1)), 1)
        for chunk in (c for connection in rec.chunks for c in connection):
            if not chunk.startswith((b"Subject", b"MIME", b"From", b"Date", b"To", b"Message")):
                self.assertLessEqual(chunk.count(b"\r\n"), 1, chunk)


class FailureTest(SendToolCase):
    def assertFailure(self, code, out, *parts):
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("SendMail failed"), out)
        for p in parts:
            self.assertIn(p, out)

    def test_server_down(self):
        port = free_port()
        code, out = self.send("127.0.0.1:%d" % port, ["a@example.net", "bcc", "b@example.net"])
        self.assertFailure(code, out, "127.0.0.1:%d" % port, "connect")
        self.assertEqual(self.main_log(), [])

    def test_permanent_failure_on_data(self):
        rec = self.recorder(fail_data=554)
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net", "bcc", "b@example.net"])
        self.assertFailure(code, out, "554")
        self.assertEqual(rec.messages(), [])

    def test_temporary_failure_on_data(self):
        rec = self.recorder(fail_data=451)
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net"])
        self.assertFailure(code, out, "451")

    def test_refused_greeting(self):
        rec = self.recorder(fail_connect_code=554)
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net"])
        self.assertFailure(code, out, "554")

    def test_every_recipient_refused(self):
        rec = self.recorder(refuse=["a@example.net", "b@example.net"])
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net", "bcc", "b@example.net"])
        self.assertFailure(code, out, "RCPT TO", "550")
        self.assertEqual(rec.messages(), [])
        # Nobody got it: the caller logs the failure; nothing is logged here.
        self.assertEqual(self.main_log(), [])

    def test_missing_attachment_sends_nothing(self):
        rec = self.recorder()
        code, out = self.send("127.0.0.1:%d" % rec.port, ["a@example.net"],
                              attachments=[os.path.join(self.tmp, "absent.pdf")])
        self.assertFailure(code, out, "absent.pdf")
        self.assertEqual(rec.messages(), [])


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed to make a test certificate")
class SecurityTest(SendToolCase):
    def setUp(self):
        super().setUp()
        self.key = os.path.join(self.tmp, "key.pem")
        self.cert = os.path.join(self.tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)

    def test_starttls_and_login(self):
        rec = self.recorder(tls_cert=self.cert, tls_key=self.key, require_starttls=True, auth="user:p@ss word")
        # The certificate is checked: the test's own one is trusted here.
        trusted = ("--ca-file", self.cert)
        code, out = self.send("smtp://user:p%%40ss%%20word@127.0.0.1:%d/helo.example" % rec.port, ["a@example.net"],
                              extra=trusted)
        self.assertEqual((code, out), (0, ""))
        m = rec.wait_for(1)[0]
        self.assertEqual((m["tls"], m["auth"], m["helo"]), (True, "user", "helo.example"))

        code, out = self.send("smtp://user:secret@127.0.0.1:%d" % rec.port, ["a@example.net"], extra=trusted)
        self.assertEqual(code, 1)
        self.assertIn("AUTH", out)
        self.assertIn("535", out)
        self.assertNotIn("secret", out)
        self.assertEqual(len(rec.messages()), 1)

    def test_implicit_tls_checks_the_certificate(self):
        rec = self.recorder(tls_cert=self.cert, tls_key=self.key, implicit_tls=True)
        code, out = self.send("smtps://127.0.0.1:%d" % rec.port, ["a@example.net"])
        self.assertEqual(code, 1)
        self.assertIn("certificate", out)
        self.assertEqual(rec.messages(), [])


class RecorderProgramTest(unittest.TestCase):
    """The recorder as a separate program, as other tests start it."""

    def test_prints_ready_and_records(self):
        tmp = tempfile.mkdtemp(prefix="kelmora-rec-")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(harness.SOURCE, "tests", "servers", "smtp_recorder.py"),
                                 "--port", "0", "--dir", tmp, "--lifetime", "60"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            # Unbuffered reads with a deadline: the wait is bounded.
            output = b""
            deadline = time.monotonic() + 20
            while output.count(b"\n") < 2 and time.monotonic() < deadline:
                readable, _, _ = select.select([proc.stdout], [], [], 0.5)
                if readable:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    output += chunk
            lines = output.decode().split("\n")
            self.assertGreaterEqual(len(lines), 2, output)
            port_line, ready = lines[0].strip(), lines[1].strip()
            self.assertEqual(ready, "READY")
            port = int(port_line.split()[1])
            items = os.path.join(tmp, "r.txt")
            with open(items, "w") as f:
                f.write("a@example.net\n")
            body = os.path.join(tmp, "b.txt")
            with open(body, "w") as f:
                f.write("x\n")
            out = subprocess.run([TOOL, "send", "--server", "127.0.0.1:%d" % port, "--from", "o@example.org",
                                  "--subject", "s", "--body-file", body, "--recipients-file", items,
                                  "--log-folder", tmp], capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stdout)
            with open(os.path.join(tmp, "0001.json")) as f:
                record = json.load(f)
            self.assertEqual((record["mail_from"], record["rcpt_tos"]), ("o@example.org", ["a@example.net"]))
            self.assertFalse(record["tls"])
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    harness.main()
