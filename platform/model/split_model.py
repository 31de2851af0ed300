#!/usr/bin/python3
"""Cuts the model's graph into parts that the worker runs one after another.

  split_model.py MODEL OUT [CUT...]

Each CUT is a comma-separated list of tensor names: the outputs of one part. The part
after the last cut ends at the model's first output. Part k computes what its outputs
need from the model's input and the outputs of the parts before it, and nothing that
an earlier part computed. With no cut, OUT holds MODEL's bytes as one part.

OUT is the parts one after another, each an ONNX model preceded by its size in bytes
as 8 bytes, least significant first (read by parts.cc beside this script).

A quantised model (QDQ form) is cut at the quantised tensors, the outputs of its
QuantizeLinear nodes, which cross a cut as one byte a value. A DequantizeLinear of such
a tensor, which an earlier part has already run for its own readers, is the one node
that a later part may run again, for its readers: the runtime gives every reader of a
shared DequantizeLinear a copy of its own anyway before it fuses each into the reader.

Why: the runtime plans the memory of one session as a whole. Run as one graph, the
model keeps blocks that its early, full-size stages freed until its last stage, and
its peak is 90 MB higher than the parts' (see studies/README.md). Every node runs the
same kernels in the parts as in the whole graph; the tensors that cross a cut are
only copied out of and back into the runtime's blocked layout, so the output is the
same to the bit.
"""

import struct
import sys

import onnx
from onnx import helper, shape_inference


def split(model, cuts):
    graph = model.graph
    producer = {out: i for i, node in enumerate(graph.node) for out in node.output}
    initializers = {t.name: t for t in graph.initializer}
    known = {v.name: v for v in shape_inference.infer_shapes(model).graph.value_info}
    known.update({v.name: v for v in list(graph.input) + list(graph.output)})

    def value_info(name):
        if name in known:
            return known[name]
        return helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None)

    available = {v.name for v in graph.input if v.name not in initializers}
    taken = set()
    parts = []
    for outputs in cuts + [[graph.output[0].name]]:
        for name in outputs:
            if name not in producer:
                raise SystemExit(f"split_model: no node makes the tensor {name!r}")
        # The nodes this part needs: back from its outputs to what is available.
        nodes, stack = set(), list(outputs)
        while stack:
            name = stack.pop()
            if name in available or name in initializers or name == "":
                continue
            index = producer[name]
            if index in nodes:
                continue
            if index in taken:
                node = graph.node[index]
                if node.op_type == "DequantizeLinear" and all(
                        i in available or i in initializers for i in node.input):
                    nodes.add(index)  # its own copy, read from the cut (see above)
                    continue
                raise SystemExit(f"split_model: {name!r} is made by an earlier part but "
                                 "is not among its outputs")
            nodes.add(index)
            stack.extend(graph.node[index].input)
        order = sorted(nodes)  # the model's own order is topological
        made = {out for i in order for out in graph.node[i].output}
        inputs, weights = [], []
        for i in order:
            for name in graph.node[i].input:
                if name in made or name == "":
                    continue
                if name in initializers:
                    if name not in weights:
                        weights.append(name)
                elif name not in inputs:
                    inputs.append(name)
        part_graph = helper.make_graph(
            [graph.node[i] for i in order], f"{graph.name}.{len(parts) + 1}",
            [value_info(n) for n in inputs], [value_info(n) for n in outputs],
            [initializers[n] for n in weights],
            value_info=[v for v in graph.value_info if v.name in made])
        part = helper.make_model(part_graph, opset_imports=model.opset_import)
        part.ir_version = model.ir_version
        part.producer_name = model.producer_name
        part.producer_version = model.producer_version
        onnx.checker.check_model(part)
        parts.append(part.SerializeToString())
        taken |= nodes
        available |= set(outputs)
    return parts


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    source, out = sys.argv[1], sys.argv[2]
    cuts = [[n for n in arg.split(",") if n] for arg in sys.argv[3:]]
    with open(source, "rb") as f:
        data = f.read()
    parts = split(onnx.load_from_string(data), cuts) if cuts else [data]
    with open(out, "wb") as f:
        for part in parts:
            f.write(struct.pack("<Q", len(part)))
            f.write(part)


if __name__ == "__main__":
    main()
