"""The stream firmware's checkpoints: a power cut at any instant of a save, or a
kill at any point of a run, costs at most the samples since the last complete
checkpoint; the run resumed on the rest of the file prints the same sample lines
and ends with the same learning state, bit for bit, as a run never cut; a slot
that is damaged or another build's is ignored with its reason and the other one
used.

The firmware under test saves every 25 samples (a build of its own); the series
is a real one, yearly sunspot counts from Debian's python3-statsmodels.

Environment: STREAM_TARGET (host or mps2), STREAM_FIRMWARE (that build).
"""

from __future__ import annotations

import csv
import math
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

import stream_driver as sd

TARGET = os.environ.get("STREAM_TARGET", "host")
FIRMWARE = Path(os.environ.get("STREAM_FIRMWARE", sd.ROOT / "build/host/tests/stream/larkspur-stream-every25"))
SUNSPOTS = Path("/usr/lib/python3/dist-packages/statsmodels/datasets/sunspots/sunspots.csv")
EVERY = 25


def sunspots() -> list[str]:
    with SUNSPOTS.open(newline="") as f:
        return [row["SUNACTIVITY"] for row in csv.DictReader(f)]


class Checkpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="larkspur-checkpoints-"))
        cls.firmware = sd.Firmware(TARGET, FIRMWARE)
        cls.series = sunspots()
        cls.reference_flash = cls.work / "reference.bin"
        cls.reference = cls.firmware.run(cls.series, cls.reference_flash)
        assert cls.reference.finished, cls.reference.output[-2000:]
        cls.reference_image = cls.reference_flash.read_bytes()
        cls.reference_state = sd.newest(cls.reference_image).payload(cls.reference_image)
        cls.slot_bytes = sd.slot_size(cls.reference_image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def flash(self, name: str) -> Path:
        path = self.work / name
        path.unlink(missing_ok=True)
        return path

    def assert_same_as_uncut(self, runs: list[sd.Run], flash: Path) -> None:
        """Every sample line printed by the runs is the uncut run's line for that
        sample, the last run's summary is the uncut run's, and so is the state
        in the newest checkpoint."""
        reference_lines = self.reference.sample_lines
        for run in runs:
            for sample, line in run.sample_lines.items():
                self.assertEqual(line, reference_lines[sample], f"sample {sample}")
        self.assertTrue(runs[-1].finished, runs[-1].output[-1500:])
        self.assertEqual(runs[-1].summary, self.reference.summary)
        image = flash.read_bytes()
        self.assertEqual(sd.newest(image).payload(image), self.reference_state, "the final learning state")

    def resume(self, flash: Path) -> tuple[sd.Run, int]:
        """Runs the rest of the series; returns the run and the sample it resumed at."""
        run = self.firmware.run(self.series, flash)
        resumed = sd.RESUMED.search(run.output)
        return run, int(resumed.group(1)) if resumed else 0

    def test_power_cut_at_every_kind_of_instant_of_a_save(self):
        # A save erases its slot's sectors, then programs its pages: header
        # first, CRC last. The first save (sample 25) has no older checkpoint to
        # fall back on; the second (sample 50) has the first one.
        # A cut that leaves only the last page's padding unwritten leaves a
        # complete slot: that save counts.
        erase = self.slot_bytes
        crc_end = sd.HEADER.size + len(self.reference_state) + 4
        program = -(-crc_end // 256) * 256
        save = erase + program
        instants = {  # bytes into a save, and whether that save is complete then
            "before anything": (0, False),
            "in the first sector's erase": (1, False),
            "between two sectors' erases": (sd.SECTOR, False),
            "at the last erased byte": (erase - 1, False),
            "erased, nothing programmed": (erase, False),
            "in the header": (erase + 17, False),
            "after the first page": (erase + 256, False),
            "in the state": (erase + program // 2, False),
            "in the CRC": (erase + crc_end - 1, False),
            "in the last page's padding": (erase + program - 1, True),
        }
        cases = [(f"first save, {name}", at, EVERY if done else 0) for name, (at, done) in instants.items()]
        cases += [(f"second save, {name}", save + at, 2 * EVERY if done else EVERY)
                  for name, (at, done) in instants.items()]
        cases.append(("just after the second save", 2 * save, 2 * EVERY))
        if TARGET != "host":  # every kind of instant, fewer of each
            cases = [case for k, case in enumerate(cases) if k % 3 == 0 or "CRC" in case[0]]
        outcomes = []
        for name, cut_after, resumes_at in cases:
            with self.subTest(name):
                flash = self.flash("cut.bin")
                cut = self.firmware.run(self.series, flash, cut_after=cut_after)
                self.assertEqual(cut.status, sd.POWER_CUT_STATUS, cut.output[-800:])
                rest, resumed = self.resume(flash)
                self.assertEqual(resumed, resumes_at, rest.output[:600])
                self.assertEqual(rest.sent_from, resumes_at + 1)
                self.assert_same_as_uncut([cut, rest], flash)
                outcomes.append(f"{name}: cut after {cut_after} bytes, resumed at sample {resumed}")
        print(f"{len(outcomes)} power cuts, each resumed from the last complete checkpoint:")
        print("\n".join("  " + o for o in outcomes))

    def test_killed_at_random_points_resumes_until_done(self):
        rng = random.Random(20261216)
        kills = 6 if TARGET == "host" else 2
        flash = self.flash("killed.bin")
        runs, resumed_at = [], []
        for _ in range(kills):
            run = self.firmware.run(self.series, flash, kill_after_answers=rng.randrange(5, 90))
            runs.append(run)
            resumed = sd.RESUMED.search(run.output)
            resumed_at.append(int(resumed.group(1)) if resumed else 0)
        last, resumed = self.resume(flash)
        runs.append(last)
        resumed_at.append(resumed)
        self.assert_same_as_uncut(runs, flash)
        print(f"{kills} kills; the runs started at samples {resumed_at}")

    def test_the_runner_after_a_reset_loses_no_sample_and_repeats_none(self):
        """tools/stream, as make stream runs it: the board reset mid-run (its
        firmware killed), then the same command again."""
        flash = self.flash("runner.bin")
        command = ["/usr/bin/python3", str(sd.ROOT / "tools" / "stream"), "--target", TARGET,
                   "--firmware", str(FIRMWARE), "--flash", str(flash), "--column", "SUNACTIVITY", str(SUNSPOTS)]
        runner = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = b""
        while first.count(b"\r\n#") < 140:  # the reset comes after sample 140
            chunk = os.read(runner.stdout.fileno(), 65536)
            self.assertTrue(chunk, first[-500:])
            first += chunk
        firmware = int(Path(f"/proc/{runner.pid}/task/{runner.pid}/children").read_text().split()[0])
        os.kill(firmware, signal.SIGKILL)
        first += runner.stdout.read()
        self.assertEqual(runner.wait(), 3, "the runner says the firmware ended before the summary")
        runner.stderr.close()
        runner.stdout.close()

        second = subprocess.run(command, capture_output=True, timeout=600)
        self.assertEqual(second.returncode, 0, second.stderr.decode())
        resumed = sd.RESUMED.search(second.stdout)
        self.assertIsNotNone(resumed, second.stdout[:400])
        runs = [sd.Run(output=first), sd.Run(output=second.stdout, finished=True)]
        self.assertEqual(set(runs[1].sample_lines), set(range(int(resumed.group(1)) + 1, len(self.series) + 1)),
                         "the second run sends every sample after the checkpoint, once")
        self.assert_same_as_uncut(runs, flash)
        print(f"reset after sample {max(runs[0].sample_lines)}; resumed at sample {int(resumed.group(1))}")

    def test_a_bad_slot_is_ignored_with_its_reason_and_the_other_used(self):
        image = self.reference_image
        first, second = sd.slots(image)  # A, then B at the flash's very end
        newest = sd.newest(image)
        older = second if newest.offset == first.offset else first

        def samples_in(slot: sd.Slot) -> int:
            return slot.state(image)["samples"]

        flip = newest.offset + sd.HEADER.size + 1000
        cases = {  # damaged slot, how, the reason shown
            "one flipped bit": (newest, lambda im: im.__setitem__(flip, im[flip] ^ 0x10), "CRC mismatch"),
            "a truncated image": (second, lambda im: im.__delitem__(slice(second.offset + 3000, None)),
                                  "CRC mismatch"),
            "another shape": (newest, lambda im: sd.rewrite_header(im, newest, hidden=24),
                              "made for a network of 2-24-1"),
            "another format version": (newest, lambda im: sd.rewrite_header(im, newest, version=1),
                                       f"format version 1, this firmware reads version {sd.stream_state.VERSION}"),
            "other settings": (newest, lambda im: sd.rewrite_header(im, newest, window=12), "made with window 12"),
        }
        for case, (damaged_slot, damage, reason) in cases.items():
            with self.subTest(case):
                damaged = bytearray(image)
                damage(damaged)
                flash = self.flash("damaged.bin")
                flash.write_bytes(damaged)
                run = self.firmware.run(self.series, flash)
                bad, good = ("A", "B") if damaged_slot.offset == first.offset else ("B", "A")
                used = second if good == "B" else first
                self.assertIn(f"checkpoint slot {bad} ignored: {reason}".encode(), run.output)
                self.assertRegex(run.output, rb"resumed at sample %d \(line \d+\) from slot %s"
                                 % (samples_in(used), good.encode()))
                self.assertTrue(run.finished)
                self.assertEqual(run.summary, self.reference.summary)
        print(f"newest slot at sample {samples_in(newest)}, older at sample {samples_in(older)}")

    def test_a_state_with_impossible_fields_is_ignored_with_its_reason(self):
        """A slot whose CRC holds but whose state this firmware could not have
        written (a bug's, or a crafted one) is ignored like a damaged one."""
        image = self.reference_image
        first, second = sd.slots(image)
        newest = sd.newest(image)
        older = second if newest.offset == first.offset else first
        state = newest.state(image)
        n, lines = state["samples"], state["lines"]
        keeps, last = newest.header["window"] + 1, newest.header["window"]
        nan, inf = float("nan"), float("inf")

        def window(k, value):
            return [value if i == k else w for i, w in enumerate(state["window"])]

        def vector(name, k, value):
            return [value if i == k else w for i, w in enumerate(state[name])]

        rows = [  # (fields changed, the reason shown)
            ({"window_length": 0}, f"window_length 0 after {n} samples; this firmware keeps {keeps}"),
            ({"window_length": 0x10000}, f"window_length 65536 after {n} samples; this firmware keeps {keeps}"),
            ({"window_length": 0x7FFFFFFF},
             f"window_length 2147483647 after {n} samples; this firmware keeps {keeps}"),
            ({"lines": 5}, f"5 lines cannot be {n} samples and 0 rejected lines"),
            ({"rejected": 3}, f"{lines} lines cannot be {n} samples and 3 rejected lines"),
            ({"samples": 2**64 - 1, "lines": 2**64 - 1},
             "18446744073709551615 samples is more than any stream could have sent"),
            ({"adam_t": -1}, f"adam_t -1 after {n} samples of 2 epochs"),
            ({"adam_t": 2 * n}, f"adam_t {2 * n} after {n} samples of 2 epochs"),
            ({"origin": nan}, "origin nan is beyond the values' limit of 1e18"),
            ({"origin": 1e19}, "origin 1e+19 is beyond the values' limit of 1e18"),
            ({"value_mean": inf}, "value_mean inf is not an offset within 2e18"),
            ({"window": window(3, nan)}, "window[3] nan is not an offset within 2e18"),
            ({"window": window(last, 1e30)}, f"window[{last}] 1e+30 is not an offset within 2e18"),
            ({"forecast": -inf}, "forecast[0] -inf is not finite"),
            ({"linear_gram": vector("linear_gram", 5, nan)}, "linear.gram row 2 is not finite or its diagonal negative"),
            ({"linear_rows": n}, f"linear.rows {n} is more than the rows the samples make ({n - 13})"),
            ({"final_mix_square_error": vector("final_mix_square_error", 1, -1.0)},
             "final_mix square_error[1] is not a mean of squares"),
            ({"value_square_mean": -1.0}, "value_square_mean -1 is not a mean of squared offsets"),
            ({"change_square_mean": inf}, "change_square_mean inf is not a mean of squared changes"),
            ({"model_square_sum": nan}, "model_square_sum nan is not a sum of squares"),
            ({"params": vector("params", 17, nan)}, "params[17] is nan"),
            ({"adam_m": vector("adam_m", 880, -inf)}, "adam_m[880] is -inf"),
            ({"adam_v": vector("adam_v", 0, -1.0)}, "adam_v[0] is -1"),
        ]
        if TARGET != "host":  # every kind of field, fewer of each
            rows = rows[::4]
        bad, good = ("A", "B") if newest.offset == first.offset else ("B", "A")
        for changes, reason in rows:
            with self.subTest(", ".join(changes)):
                damaged = bytearray(image)
                sd.rewrite_state(damaged, newest, **changes)
                flash = self.flash("impossible.bin")
                flash.write_bytes(damaged)
                run = self.firmware.run(self.series, flash)
                self.assertIn(f"checkpoint slot {bad} ignored: its state is impossible: {reason}\r\n".encode(),
                              run.output)
                self.assertIn(b"resumed at sample %d (line %d) from slot %s\r\n" % (
                    older.state(image)["samples"], older.state(image)["lines"], good.encode()), run.output)
                self.assertTrue(run.finished)
                self.assertEqual(run.summary, self.reference.summary)

    def test_a_power_cut_during_forget_never_brings_back_an_older_checkpoint(self):
        """forget erases both slots, the older first: cut anywhere, the next
        start resumes the newest checkpoint or starts fresh."""
        image = self.reference_image
        newest = sd.newest(image).state(image)["samples"]
        stride = 1024 if TARGET == "host" else 3 * 1024
        outcomes = {}
        for cut_after in range(0, 2 * self.slot_bytes + stride, stride):
            flash = self.flash("forget.bin")
            flash.write_bytes(image)
            cut = self.firmware.run([], flash, cut_after=cut_after,
                                    commands=[("forget", "next line 1\r\n")])
            again = self.firmware.run([], flash)
            resumed = sd.RESUMED.search(again.output)
            outcome = f"resumed at sample {resumed.group(1).decode()}" if resumed else "fresh"
            self.assertIn(outcome, (f"resumed at sample {newest}", "fresh"),
                          f"cut after {cut_after} bytes of forget: {again.output[:300]!r}")
            self.assertEqual(cut.status, sd.POWER_CUT_STATUS if cut_after < 2 * self.slot_bytes else -9)
            outcomes.setdefault(outcome, []).append(cut_after)
        for outcome, cuts in outcomes.items():
            print(f"forget cut after {cuts[0]} to {cuts[-1]} bytes ({len(cuts)} cuts): {outcome}")

    def test_counters_at_their_limits_keep_learning(self):
        """A state fast-forwarded past 2^32 samples and to the optimiser's last
        step count takes more samples with finite forecasts, and saves them."""
        image = bytearray(self.reference_image)
        slot = sd.newest(image)
        state = slot.state(image)
        far = 2**32 + 5
        sd.rewrite_state(image, slot, samples=state["samples"] + far, lines=state["lines"] + far,
                         adam_t=2**31 - 2)
        flash = self.flash("limits.bin")
        flash.write_bytes(image)
        first = state["samples"] + far + 1
        values = ["50", "61", "47", "90"]
        run = self.firmware.run([], flash, commands=[
            (v, f"#{first + k}  x={v}  forecast=") for k, v in enumerate(values)])
        self.assertTrue(run.finished, run.output[-500:])
        lines = [run.sample_lines[first + k] for k in range(len(values))]
        for line in lines:
            self.assertNotRegex(line, rb"nan|inf", line)
        self.assertIn(b"checkpoint saved at sample %d" % (first + len(values) - 1), run.output)
        self.assertNotRegex(run.summary, rb"nan|inf")
        after = sd.newest(flash.read_bytes()).state(flash.read_bytes())
        self.assertEqual(after["adam_t"], 2**31 - 1, "the step count stays at its limit")
        self.assertNotEqual(after["params"], state["params"], "still learning")
        print("\n".join(line.decode() for line in lines))

    def test_a_state_that_goes_non_finite_is_never_saved(self):
        """Parameters that are finite but overflow the network's output: the
        firmware says so, starts the model again and saves only finite states."""
        image = bytearray(self.reference_image)
        slot = sd.newest(image)
        state = slot.state(image)
        sd.rewrite_state(image, slot, params=[3e38] * len(state["params"]))
        flash = self.flash("overflow.bin")
        flash.write_bytes(image)
        first = state["samples"] + 1
        values = ["100", "120", "90", "80"]
        run = self.firmware.run([], flash, commands=[
            (v, f"#{first + k}  x={v}  forecast=") for k, v in enumerate(values)])
        self.assertTrue(run.finished, run.output[-500:])
        self.assertIn(b"#%d  x=100  forecast=" % first, run.output)
        self.assertIn(b"\r\nlearning state not finite after sample %d: the network and the linear models start again"
                      b"\r\n#%d  x=120  forecast=" % (first, first + 1), run.output)
        self.assertNotRegex(b"".join(run.sample_lines.values()), rb"nan|inf")
        saved = sd.newest(flash.read_bytes()).state(flash.read_bytes())
        self.assertTrue(all(math.isfinite(p) for p in saved["params"]))

    def test_no_valid_slot_starts_fresh_and_forget_erases_both(self):
        damaged = bytearray(self.reference_image)
        for slot in sd.slots(damaged):
            damaged[slot.offset + 100] ^= 1
        flash = self.flash("both.bin")
        flash.write_bytes(damaged)
        run = self.firmware.run(self.series[:10], flash)
        self.assertEqual(run.output.count(b" ignored: CRC mismatch"), 2)
        self.assertIn(b"starting fresh: no valid checkpoint\r\n", run.output)
        self.assertEqual(run.sent_from, 1)

        forgot = self.firmware.run([], flash, commands=[("forget", "next line 1\r\n")])
        self.assertIn(b"forgot everything: starting fresh\r\nready: 0 samples learned, next line 1\r\n",
                      forgot.output)
        again = self.firmware.run([], flash)
        self.assertIn(b"starting fresh: no checkpoint\r\n", again.output)


if __name__ == "__main__":
    unittest.main()
