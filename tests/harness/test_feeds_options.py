"""The network options: --trust-ca and --feeds are read at start and refused when unusable."""

import base64
import os
import subprocess
import unittest

import harness
from harness import HarnessCase

KEY = base64.b64encode(b"k" * 32).decode()
CERT = """-----BEGIN CERTIFICATE-----
MIIBdzCCAR2gAwIBAgIUQ7Sx0K2B1pXbY8bOa0zwqIpoGLkwCgYIKoZIzj0EAwIw
-----END CERTIFICATE-----
"""


class FeedsOptionsTest(HarnessCase):
    def write(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_usable_files_start_the_harness(self):
        feeds = self.write("feeds.json", '{"securityList": {"url": "https://127.0.0.1:9/l", "key": "%s"},'
                                         ' "release": {"url": "https://127.0.0.1:9/r", "key": "%s"}}' % (KEY, KEY))
        ca = self.write("ca.pem", CERT)
        status, out, _ = self.run_lines([{"id": 1, "cmd": "hello"}], "--feeds", feeds, "--trust-ca", ca)
        self.assertEqual(status, 0)
        self.assertTrue(out[0]["ok"], out[0])

    def test_unusable_files_stop_it_with_the_reason(self):
        short = base64.b64encode(b"k" * 31).decode()
        cases = [
            ("--feeds", "[]", "not a JSON object"),
            ("--feeds", '{"other": {"url": "https://a/b", "key": "%s"}}' % KEY, "unknown feed: other"),
            ("--feeds", '{"release": {"url": "http://a/b", "key": "%s"}}' % KEY, "https address"),
            ("--feeds", '{"release": {"url": "https://a/b", "key": "%s"}}' % short, "32-byte public key"),
            ("--trust-ca", "not a certificate", "holds no PEM certificate"),
        ]
        for option, text, reason in cases:
            path = self.write("file", text)
            proc = subprocess.run([harness.BINARY, option, path], input=b'{"id": 1, "cmd": "hello"}\n',
                                  capture_output=True, timeout=harness.TIMEOUT, env=harness.environment(self.home))
            self.assertEqual(proc.returncode, 2, text)
            self.assertEqual(proc.stdout, b"", text)
            self.assertIn(reason, proc.stderr.decode(), text)


if __name__ == "__main__":
    unittest.main()
