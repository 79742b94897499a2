"""The short fault sweep: at kerno's own commit steps of every operation, each flush
fails with EIO and the process is killed just before each rename, link, deletion and
new folder; no original may be lost. The full sweep is tests/faults/sweep.sh."""
import sys
import tempfile
import shutil
import unittest

import campaign


class ShortSweepTest(unittest.TestCase):
    def test_no_original_is_lost_at_any_commit_step(self):
        reason = campaign.check_strace()
        if reason:
            self.skipTest(reason)
        workdir = tempfile.mkdtemp(prefix="kerno-faults-")
        results = campaign.sweep(campaign.OPERATIONS, campaign.commit_faults, campaign.commit_steps, workdir,
                                 out=sys.stderr)
        campaign.summary(results, out=sys.stderr)
        lost = ["%s %s #%d %s: %s" % (r.op.label, r.call, r.n, r.fault, "; ".join(r.notes)) for r in results if r.lost]
        self.assertEqual(lost, [])
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
