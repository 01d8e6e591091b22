"""The "dup" section through the harness: only files whose whole content is the same are a group, and the
copy outside Downloads is the one proposed to keep."""

import os
import unittest

from harness import HarnessCase

SIZE = 1_200_000  # above the smallest size the section looks at (1 MB by default)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class DuplicatesTest(HarnessCase):
    def test_only_whole_content_copies_are_grouped(self):
        original = os.urandom(SIZE)
        # Same size, same first and last 64 KiB, one byte different in the middle.
        middle = bytearray(original)
        middle[SIZE // 2] ^= 0xFF
        docs = os.path.join(self.home, "Documents")
        downloads = os.path.join(self.home, "Downloads")
        write(os.path.join(docs, "report.bin"), original)
        write(os.path.join(downloads, "report copy.bin"), original)
        write(os.path.join(docs, "draft.bin"), bytes(middle))
        write(os.path.join(docs, "small.bin"), original[:500_000])
        write(os.path.join(downloads, "small copy.bin"), original[:500_000])

        answer = self.session().ask(1, "scan", {"sections": ["dup"]})
        self.assertTrue(answer["ok"], answer)
        groups = answer["value"]["dup"]
        self.assertEqual(len(groups), 1, groups)
        group = groups[0]
        paths = [f[0] for f in group["files"]]
        self.assertEqual(sorted(paths), sorted([os.path.join(docs, "report.bin"),
                                                os.path.join(downloads, "report copy.bin")]))
        self.assertEqual(paths[group["keep"]], os.path.join(docs, "report.bin"))
        self.assertEqual(group["mb"], 1.2)
        self.assertEqual(group["reclaim"], 1.2)


if __name__ == "__main__":
    unittest.main()
