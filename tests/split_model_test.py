#!/usr/bin/python3
"""platform/model/split_model.py on the int8 model: the worker's cuts give parts that
fit together, and cuts that would make a part run again what an earlier part ran are
refused (the build then fails, rather than a worker that computes a stage twice).

  split_model_test.py SPLIT_MODEL INT8_MODEL
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import onnx

SPLIT, MODEL = sys.argv[1], sys.argv[2]
WORKER_CUTS = ["947_q,948_q", "1686_q,1857,1877,1897,1917,1937"]


def split(cuts, out):
    return subprocess.run([sys.executable, SPLIT, MODEL, out, *cuts],
                          capture_output=True, text=True)


def read_parts(path):
    with open(path, "rb") as f:
        data = f.read()
    parts, at = [], 0
    while at < len(data):
        (size,) = struct.unpack_from("<Q", data, at)
        parts.append(onnx.load_from_string(data[at + 8:at + 8 + size]))
        at += 8 + size
    return parts


class SplitModelTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "model.parts")

    def tearDown(self):
        self.dir.cleanup()

    def test_worker_cuts_fit_together(self):
        done = split(WORKER_CUTS, self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        parts = read_parts(self.out)
        self.assertEqual(len(parts), 3)
        whole = onnx.load(MODEL)
        made = {whole.graph.input[0].name}
        ran = []
        for part in parts:
            inputs = {v.name for v in part.graph.input}
            self.assertLessEqual(inputs, made)  # each reads only what came before
            made |= {v.name for v in part.graph.output}
            ran.append({n.output[0] for n in part.graph.node})
        self.assertEqual(parts[-1].graph.output[0].name, whole.graph.output[0].name)
        # Every node of the model runs once; the only ones that run twice are the
        # copies of a DequantizeLinear of a tensor that crosses a cut, here 947_q's.
        twice = (ran[0] & ran[1]) | (ran[0] & ran[2]) | (ran[1] & ran[2])
        self.assertEqual(twice, {"947_dq"})
        producer = {out: n for n in whole.graph.node for out in n.output}
        needed, stack = set(), [whole.graph.output[0].name]
        while stack:
            node = producer.get(stack.pop())
            if node is not None and node.output[0] not in needed:
                needed.add(node.output[0])
                stack.extend(node.input)
        self.assertEqual(ran[0] | ran[1] | ran[2], needed)

    def test_cuts_that_make_a_part_run_again_are_refused(self):
        cases = {
            # The float model's cuts: the DequantizeLinear after 947 and the pooling
            # that reads it would run in the first part and again in the third.
            "float cuts": (["947,948", "1686,1857,1877,1897,1917,1937"],
                           "'947_dq' is made by an earlier part"),
            # A side output that the second part makes but does not hand on: its
            # convolution would run again in the third.
            "a tensor not handed on": (["947_q,948_q", "1686_q,1857,1877,1897,1917"],
                                       "is made by an earlier part"),
            "no such tensor": (["947_q,948_q,nothing"], "no node makes the tensor 'nothing'"),
        }
        for name, (cuts, message) in cases.items():
            with self.subTest(name):
                done = split(cuts, self.out)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
