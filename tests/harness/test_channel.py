"""The envelope, the gates and the line protocol, seen from outside the process."""

import json
import unittest

from harness import HarnessCase


class ChannelTest(HarnessCase):
    def test_malformed_envelopes_get_silence_and_a_valid_one_after_them_is_answered(self):
        shapes = [
            "not json",
            "",
            "{",
            "[1, 2, 3]",
            '"hello"',
            "null",
            '{"id": "1", "cmd": "hello"}',
            '{"id": true, "cmd": "hello"}',
            '{"cmd": "hello"}',
            '{"id": 1}',
            '{"id": 1, "cmd": 7}',
            '{"id": 1, "cmd": null}',
            json.dumps({"id": 1, "cmd": "h" * 40}),
            json.dumps({"id": 1, "cmd": "\u00e9" * 40}),
            '{"id": 1, "cmd": "hello"',
            '{"id": 1, "cmd": "\\ud800"}',
            "\x00\x01\x02",
            '{"id": 1e999, "cmd": ' + "[" * 300,
        ]
        lines = [shapes[i % len(shapes)] for i in range(1000)]
        lines.append({"id": 4242, "cmd": "finish"})
        status, out, _ = self.run_lines(lines)
        self.assertEqual(status, 0)
        self.assertEqual(out, [{"reply": 4242, "ok": True, "value": True}])

    def test_command_length_limit_and_unknown_commands(self):
        status, out, _ = self.run_lines([
            {"id": 1, "cmd": "x" * 39},
            {"id": 2, "cmd": "x" * 40},
            {"id": 3, "cmd": "Hello"},
        ])
        self.assertEqual(status, 0)
        self.assertEqual(sorted(out, key=lambda m: m["reply"]), [
            {"reply": 1, "ok": False, "value": "Unknown command"},
            {"reply": 3, "ok": False, "value": "Unknown command"},
        ])

    def test_request_numbers_are_echoed_as_integers(self):
        status, out, _ = self.run_lines([{"id": 7.9, "cmd": "finish"}, {"id": -2, "cmd": "cancel"}])
        self.assertEqual(status, 0)
        self.assertEqual(sorted(m["reply"] for m in out), [-2, 7])

    def test_args_that_are_not_an_object_mean_no_arguments(self):
        s = self.session()
        for request_id, args in enumerate([["dark"], "dark", 5, None], start=1):
            body = {"id": request_id, "cmd": "appearance", "args": args}
            s.send(body)
            self.assertEqual(s.reply(request_id)["value"], "Unknown appearance")
        self.assertEqual(s.ask(9, "appearance", {"mode": "dark"})["value"], True)
        self.assertEqual(s.close()[0], 0)

    def test_changing_commands_need_a_token_before_anything_else(self):
        for cmd in ["trash", "putBack", "quit", "protectFix", "vulnInstall"]:
            status, out, _ = self.run_lines([{"id": 1, "cmd": cmd, "args": {"paths": ["/etc/passwd"]}}])
            self.assertEqual(out, [{"reply": 1, "ok": False, "value": "Not confirmed. Nothing was changed."}], cmd)
        status, out, _ = self.run_lines([{"id": 1, "cmd": "erase", "args": {"audits": True}}])
        self.assertEqual(out, [{"reply": 1, "ok": False, "value": "Not confirmed. Nothing was erased."}])

    def test_a_token_of_one_kind_does_not_open_another(self):
        s = self.session("--auth", "approve")
        token = s.ask(1, "confirm", {"kind": "changes", "reason": "clean"})["value"]["token"]
        self.assertEqual(len(token), 48)
        # trash passes the gate (what it answers then is the cleaning's business); putBack does not.
        self.assertNotEqual(s.ask(2, "trash", {"token": token})["value"], "Not confirmed. Nothing was changed.")
        self.assertEqual(s.ask(3, "putBack", {"token": token})["value"], "Not confirmed. Nothing was changed.")
        self.assertEqual(s.ask(4, "finish")["value"], True)
        self.assertEqual(s.ask(5, "trash", {"token": token})["value"], "Not confirmed. Nothing was changed.")
        self.assertEqual(s.close()[0], 0)

    def test_line_separators_in_a_reply_arrive_unbroken(self):
        s = self.session()
        text = "first\u2028second\u2029third"
        written = s.ask(1, "audit", {"kind": "scan", "text": text})
        self.assertTrue(written["ok"], written)
        s.send({"id": 2, "cmd": "readAudit", "args": {"name": written["value"]["name"]}})
        raw = s.raw_line()
        self.assertNotIn("\u2028".encode(), raw)
        self.assertNotIn("\u2029".encode(), raw)
        self.assertEqual(json.loads(raw), {"reply": 2, "ok": True, "value": text})
        self.assertEqual(s.close()[0], 0)

    def test_end_of_input_waits_for_every_answer(self):
        lines = [{"id": i, "cmd": "hello"} for i in range(1, 21)]
        status, out, _ = self.run_lines(lines)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(m["reply"] for m in out), list(range(1, 21)))
        self.assertTrue(all(m["ok"] for m in out))

    def test_unknown_options_are_refused(self):
        for options in (["--auth", "maybe"], ["--profile", "windows"], ["--power", "battery:101"], ["--bogus", "x"],
                        ["--auth"]):
            status, out, _ = self.run_lines([{"id": 1, "cmd": "finish"}], *options)
            self.assertEqual(status, 2, options)
            self.assertEqual(out, [], options)


if __name__ == "__main__":
    unittest.main()
