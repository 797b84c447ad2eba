"""The default number of I/O threads follows the CPUs the process may run on."""
import os
import time
import unittest

from appliance import Appliance

IO_THREAD_NAME = "quorvel-io"


def io_threads(pid):
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                count += comm.read().strip() == IO_THREAD_NAME
        except FileNotFoundError:
            pass
    return count


class IoThreadCountTest(unittest.TestCase):
    def run_pinned(self, cpus, expected, env=None):
        listed = ",".join(str(cpu) for cpu in cpus)
        with Appliance(launcher=("taskset", "-c", listed), env=env) as app:
            app.wait_for_line(lambda l: l.startswith("[Gateway] Client Login Multiplexer listening on port"))
            self.assertEqual(os.sched_getaffinity(app.process.pid), set(cpus))
            # Each thread names itself once it runs, which may come after the listening line.
            deadline = time.monotonic() + 5
            count = io_threads(app.process.pid)
            while count < expected and time.monotonic() < deadline:
                time.sleep(0.05)
                count = io_threads(app.process.pid)
            return count

    def test_one_thread_per_cpu_of_the_affinity_mask_unless_set(self):
        allowed = sorted(os.sched_getaffinity(0))
        for width in (1, 2):
            if width > len(allowed):
                continue
            with self.subTest(cpus=width):
                self.assertEqual(self.run_pinned(allowed[:width], width), width)
        with self.subTest("the setting wins over the mask"):
            self.assertEqual(self.run_pinned(allowed[:1], 3, env={"QUORVEL_IO_THREADS": "3"}), 3)


if __name__ == "__main__":
    unittest.main()
