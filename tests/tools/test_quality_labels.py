"""The labelled series: their events as their data sets label them, where R and the packages are here."""

import shutil
import subprocess
import unittest

import support  # noqa: F401  (puts tools/ on the path)
import quality_series as qs


def installed(package: str) -> bool:
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True, check=False).stdout
    return "install ok installed" in status


class Labels(unittest.TestCase):
    def test_each_label_lies_in_its_series_in_order(self):
        for label in qs.LABELLED:
            with self.subTest(label.series.key):
                firsts_lasts = [n for event in label.events for n in event]
                self.assertEqual(firsts_lasts, sorted(firsts_lasts))
                self.assertGreaterEqual(firsts_lasts[0], 1)
                self.assertLessEqual(firsts_lasts[-1], label.series.samples)
                self.assertTrue(all(b + 1 < a for (_, b), (a, _) in zip(label.events, label.events[1:])),
                                "two events apart by a sample at least")

    def test_spans(self):
        self.assertEqual(qs.spans([3, 4, 5, 9, 11, 12]), [(3, 5), (9, 9), (11, 12)])

    @unittest.skipIf(shutil.which(qs.RSCRIPT) is None, "R is not installed (make stream-quality installs it)")
    def test_the_events_are_the_data_sets_own_labels(self):
        for label in qs.LABELLED:
            with self.subTest(label.series.key):
                if not installed(label.series.package):
                    self.skipTest(f"{label.series.package} is not installed")
                self.assertEqual(qs.spans(qs.labelled_samples(label)), list(label.events))


if __name__ == "__main__":
    unittest.main()
