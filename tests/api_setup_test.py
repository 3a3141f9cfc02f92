"""The API set-up commands: api-init, api-info and api-token, run against files in a temporary
directory named by the [api] section of a temporary configuration."""

import calendar
import os
import re
import socket
import stat
import subprocess
import time
import unittest

from vrktest import TempDirCase, base_env

HEADER = ("# vrk_sched API tokens -- managed by 'vrk_sched api-token add|remove'. Keep this file "
          "root-only (0600).\n# <name> <role> <created-unix> <secret>\n")
LIST_HEAD = "%-32s %-6s %s\n" % ("NAME", "ROLE", "CREATED")
SECRET = "S" * 42 + "A"  # a test value of the right form
NAME_MSG = "error: a token name ([A-Za-z0-9_-], 1..64 characters) is required\n"


def openssl(*args):
    p = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=True)
    return p.stdout.decode()


class ApiSetupCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.crt = self.path("api.crt")
        self.key = self.path("api.key")
        self.tokens = self.path("tokens")
        self.cfg = self.config("")
        self.env = base_env(TZ="UTC")

    def config(self, extra):
        return self.write("sched.cfg", "[api]\ncert = %s\nkey = %s\ntokens-file = %s\n%s"
                          % (self.crt, self.key, self.tokens, extra))

    def cmd(self, *args):
        return self.sched(*args, "--config", self.cfg, env=self.env)

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def write_tokens(self, text, mode=0o600):
        with open(self.tokens, "w") as f:
            f.write(text)
        os.chmod(self.tokens, mode)


class ApiInitTest(ApiSetupCase):
    def fingerprint(self):
        out = openssl("x509", "-in", self.crt, "-noout", "-fingerprint", "-sha256")
        return out.strip().split("=", 1)[1]

    def test_twice_keeps_and_force_replaces(self):
        rc, out, err = self.cmd("api-init", "--cn", "192.0.2.7")
        self.assertEqual((rc, err), (0, ""))
        fp = self.fingerprint()
        self.assertEqual(out, "created %s and %s (CN=192.0.2.7, valid 10 years)\n"
                              "SHA-256 fingerprint: %s\n" % (self.crt, self.key, fp))
        self.assertEqual(len(fp), 95)
        crt, key = self.read(self.crt), self.read(self.key)

        rc, out, err = self.cmd("api-init", "--cn", "other.example.org")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "certificate exists, kept: %s (use --force to replace it)\n"
                              "SHA-256 fingerprint: %s\n" % (self.crt, fp))
        self.assertEqual((self.read(self.crt), self.read(self.key)), (crt, key))

        rc, out, err = self.cmd("api-init", "--cn", "192.0.2.7", "--force")
        self.assertEqual((rc, err), (0, ""))
        fp2 = self.fingerprint()
        self.assertNotEqual(fp2, fp)
        self.assertEqual(out, "created %s and %s (CN=192.0.2.7, valid 10 years)\n"
                              "SHA-256 fingerprint: %s\n" % (self.crt, self.key, fp2))
        self.assertNotEqual(self.read(self.key), key)

    def test_certificate_contents(self):
        for cn, alt in [("192.0.2.7", "IP Address:192.0.2.7"),
                        ("2001:db8::7", "IP Address:2001:DB8:0:0:0:0:0:7"),
                        ("backup.example.org", "DNS:backup.example.org")]:
            with self.subTest(cn=cn):
                rc, _, err = self.cmd("api-init", "--cn", cn, "--force")
                self.assertEqual((rc, err), (0, ""))
                text = openssl("x509", "-in", self.crt, "-noout", "-text")
                for part in ["Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                             "Issuer: CN = %s\n" % cn, "Subject: CN = %s\n" % cn,
                             "ASN1 OID: prime256v1", "X509v3 extensions:\n"
                             "            X509v3 Subject Alternative Name: \n"
                             "                %s\n    Signature Algorithm" % alt]:
                    self.assertIn(part, text)
                serial = openssl("x509", "-in", self.crt, "-noout", "-serial").strip()
                self.assertLess(int(serial.split("=", 1)[1], 16), 2 ** 127)
                dates = openssl("x509", "-in", self.crt, "-noout", "-startdate", "-enddate")
                start, end = [calendar.timegm(time.strptime(l.split("=", 1)[1], "%b %d %H:%M:%S %Y GMT"))
                              for l in dates.splitlines()]
                self.assertEqual(end - start, 3650 * 86400)
                # The key belongs to the certificate.
                pub_crt = openssl("x509", "-in", self.crt, "-noout", "-pubkey")
                pub_key = openssl("pkey", "-in", self.key, "-pubout")
                self.assertEqual(pub_crt, pub_key)

    def test_cn_defaults_to_the_host_name(self):
        rc, out, _ = self.cmd("api-init")
        self.assertEqual(rc, 0)
        self.assertIn("(CN=%s, valid 10 years)\n" % socket.gethostname(), out)

    def test_key_is_private_over_an_older_key_file(self):
        self.write("api.key", "old key\n")
        os.chmod(self.key, 0o644)
        rc, out, _ = self.cmd("api-init", "--cn", "h")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("certificate exists, kept: "), out)
        self.assertEqual(self.mode(self.key), 0o644)  # kept as it was
        old_umask = os.umask(0)
        try:
            rc, _, err = self.cmd("api-init", "--cn", "h", "--force")
        finally:
            os.umask(old_umask)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.mode(self.key), 0o600)
        self.assertTrue(self.read(self.key).startswith(b"-----BEGIN PRIVATE KEY-----\n"))

    def test_failures(self):
        self.key = self.path("nodir", "api.key")
        self.cfg = self.config("")
        rc, out, err = self.cmd("api-init", "--cn", "h")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "error: cannot create %s / %s (I/O error)\n" % (self.crt, self.key))
        rc, out, err = self.sched("api-init", "--config", self.path("missing.cfg"))
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)
        self.assertFalse(os.path.exists(self.crt))


class ApiInfoTest(ApiSetupCase):
    def test_defaults_without_certificate_or_tokens(self):
        rc, out, err = self.cmd("api-info")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "".join([
            "enabled:            no\n",
            "listen:             0.0.0.0:8447\n",
            "certificate:        %s\n" % self.crt,
            "fingerprint:        (no certificate -- run 'vrk_sched api-init')\n",
            "tokens-file:        %s\n" % self.tokens,
            "tokens:             0\n",
            "allow-config-write: yes\n",
            "allow-args:         yes\n",
            "allowed-commands:   agent,proxmox,xenv,verify,maint-synthetic-full,"
            "maint-recompress,maint-scrub\n",
            "max-clients:        16\n",
            "history-keep:       20\n",
            "notify-changes:     yes\n",
        ]))

    def test_settings_certificate_and_tokens(self):
        self.cfg = self.config("enabled = yes\nlisten = [::1]:9000\nallowed-commands = none\n"
                               "allow-args = no\nmax-clients = 3\nhistory-keep = 0\n")
        self.assertEqual(self.cmd("api-init", "--cn", "h")[0], 0)
        fp = openssl("x509", "-in", self.crt, "-noout", "-fingerprint", "-sha256").strip()
        self.write_tokens("a read 1 %s\nb admin 2 %s\n" % (SECRET, SECRET))
        rc, out, err = self.cmd("api-info")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "enabled:            yes")
        self.assertEqual(lines[1], "listen:             [::1]:9000")
        self.assertEqual(lines[3], "fingerprint:        " + fp.split("=", 1)[1])
        self.assertEqual(lines[5], "tokens:             2")
        self.assertEqual(lines[7], "allow-args:         no")
        self.assertEqual(lines[8], "allowed-commands:   none")
        self.assertEqual(lines[9:11], ["max-clients:        3", "history-keep:       0"])

    def test_tokens_file_error_is_shown_and_exit_stays_zero(self):
        self.write_tokens("a read 1 %s\n" % SECRET, 0o640)
        rc, out, _ = self.cmd("api-info")
        self.assertEqual(rc, 0)
        self.assertIn("tokens:             (error: %s must not be accessible by group/others "
                      "(chmod 600))\n" % self.tokens, out)
        self.write_tokens("a read 1 %s\n" % (SECRET + "x"))
        rc, out, _ = self.cmd("api-info")
        self.assertIn("tokens:             (error: %s:1: malformed secret)\n" % self.tokens, out)
        self.assertNotIn(SECRET, out)


class ApiTokenTest(ApiSetupCase):
    def test_add_list_remove(self):
        rc, out, err = self.cmd("api-token", "list")
        self.assertEqual((rc, out, err), (0, LIST_HEAD, ""))
        self.assertFalse(os.path.exists(self.tokens))

        before = int(time.time())
        rc, out, err = self.cmd("api-token", "add", "reader", "--role", "read")
        after = int(time.time())
        self.assertEqual((rc, err), (0, ""))
        m = re.fullmatch(r"token \(shown only now, keep it secret\): reader\.([A-Za-z0-9_-]{43})\n"
                         r"role: read\n", out)
        self.assertTrue(m)
        secret = m.group(1)
        self.assertEqual(self.mode(self.tokens), 0o600)
        text = self.read(self.tokens).decode()
        self.assertTrue(text.startswith(HEADER))
        name, role, created, saved = text[len(HEADER):].split()
        self.assertEqual((name, role), ("reader", "read"))
        self.assertTrue(saved == secret)
        self.assertTrue(before <= int(created) <= after)

        rc, out, err = self.cmd("api-token", "add", "boss", "--role=admin")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith("\nrole: admin (the client must sign its requests, see "
                                     "sched-api.txt)\n"))

        rc, out, err = self.cmd("api-token", "list")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(out.count(secret), 0)
        self.assertEqual(lines[0] + "\n", LIST_HEAD)
        self.assertEqual(lines[1], "%-32s %-6s %s" % ("reader", "read", time.strftime(
            "%Y-%m-%d %H:%M:%S", time.gmtime(int(created)))))
        self.assertTrue(lines[2].startswith("%-32s %-6s " % ("boss", "admin")))
        self.assertEqual(len(lines), 3)

        rc, out, err = self.cmd("api-token", "remove", "reader")
        self.assertEqual((rc, out, err), (0, "removed token 'reader'\n", ""))
        rc, out, _ = self.cmd("api-token", "list")
        self.assertEqual([l.split()[0] for l in out.splitlines()], ["NAME", "boss"])
        self.assertEqual(self.mode(self.tokens), 0o600)
        self.assertNotIn(secret, self.read(self.tokens).decode())

    def test_created_column(self):
        self.write_tokens("a read 0 %s\nb read -7 %s\nc read 86400 %s\n"
                          "d read 9223372036854775807 %s\n" % ((SECRET,) * 4))
        rc, out, _ = self.cmd("api-token", "list")
        self.assertEqual(rc, 0)
        self.assertEqual([l[40:] for l in out.splitlines()[1:]],
                         ["-", "-", "1970-01-02 00:00:00", "-"])

    def test_refusals(self):
        self.write_tokens("taken read 1 %s\n" % SECRET)
        original = self.read(self.tokens)
        cases = [
            (["add"], 1, NAME_MSG),
            (["add", "--role", "read"], 1, NAME_MSG),
            (["add", "-x", "--role", "read"], 1, NAME_MSG),
            (["add", "-", "--role", "read"], 1, NAME_MSG),
            (["add", "a.b", "--role", "read"], 1, NAME_MSG),
            (["add", "n" * 65, "--role", "read"], 1, NAME_MSG),
            (["remove"], 1, NAME_MSG),
            (["add", "new"], 1, "error: --role read|admin is required\n"),
            (["add", "new", "--role", "Admin"], 1, "error: --role read|admin is required\n"),
            (["add", "taken", "--role", "read"], 1, "error: a token named 'taken' exists already\n"),
            (["remove", "nosuch"], 1, "error: no token named 'nosuch'\n"),
        ]
        for args, want_rc, want_err in cases:
            with self.subTest(args=args):
                rc, out, err = self.cmd("api-token", *args)
                # "-x" is also warned about as an unknown option.
                err = "".join(l for l in err.splitlines(True) if " WARN  " not in l)
                self.assertEqual((rc, out, err), (want_rc, "", want_err))
                self.assertEqual(self.read(self.tokens), original)
        for args in (["frobnicate", "x"], []):
            with self.subTest(args=args):
                rc, out, err = self.cmd("api-token", *args)
                self.assertEqual((rc, err), (2, ""))
                self.assertTrue(out.startswith("vrk_sched "))

    def test_limit_and_unusable_files(self):
        self.write_tokens("".join("t%d read 1 %s\n" % (i, SECRET) for i in range(256)))
        rc, out, err = self.cmd("api-token", "add", "one-more", "--role", "read")
        self.assertEqual((rc, out, err), (1, "", "error: too many tokens\n"))
        rc, out, err = self.cmd("api-token", "remove", "t0")
        self.assertEqual((rc, err), (0, ""))
        rc, _, err = self.cmd("api-token", "add", "one-more", "--role", "read")
        self.assertEqual((rc, err), (0, ""))

        for text, mode, want in [
            ("a read 1 %s\n" % SECRET, 0o640,
             "error: %s must not be accessible by group/others (chmod 600)\n" % self.tokens),
            ("a read 1 %s five\n" % SECRET, 0o600,
             "error: %s:1: expected '<name> <role> <created> <secret>'\n" % self.tokens),
            ("a read 1 %s\na read 2 %s\n" % (SECRET, SECRET), 0o600,
             "error: %s:2: duplicate token name 'a'\n" % self.tokens),
        ]:
            with self.subTest(want=want):
                self.write_tokens(text, mode)
                for args in (["list"], ["add", "b", "--role", "read"]):
                    rc, out, err = self.cmd("api-token", *args)
                    self.assertEqual((rc, out, err), (1, "", want))
                self.assertEqual(self.read(self.tokens).decode(), text)

        os.remove(self.tokens)
        os.symlink(self.path("elsewhere"), self.tokens)
        rc, out, err = self.cmd("api-token", "list")
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("error: cannot read %s: " % self.tokens), err)

    def test_save_failure_leaves_the_file_alone(self):
        self.tokens = self.path("nodir", "tokens")
        self.cfg = self.config("")
        rc, out, err = self.cmd("api-token", "add", "a", "--role", "read")
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("error: cannot write %s.tmp." % self.tokens), err)
        self.assertFalse(os.path.exists(self.path("nodir")))


if __name__ == "__main__":
    unittest.main()
