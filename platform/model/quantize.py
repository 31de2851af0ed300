#!/usr/bin/python3
"""Static int8 quantisation of u2netp in QDQ form, with Debian's python3-onnx and numpy.

  quantize.py probe MODEL OUT
      OUT: MODEL at opset 13 with every tensor to be quantised added as an output, for
      build/model_ranges, which records their ranges over calibration pictures.
  quantize.py table MODEL RANGES OUT
      OUT: of the ranges file, what the default min/max ranges take: for each tensor
      that quantize gives a scale of its own, its lowest and highest value over all
      pictures, written as they were read (platform/model/u2netp-int8-ranges.tsv, from
      which scripts/setup makes the worker's model).
  quantize.py quantize MODEL RANGES OUT [--ranges minmax|tails|mse] [--weight-bits 7|8]
          [--histograms FILE] [--keep-float W,W...] [--only W]
      OUT: MODEL with QuantizeLinear/DequantizeLinear pairs, from the ranges file, or
      from a table that `table` wrote (minmax only; mse: from the histograms that
      build/model_ranges --histograms wrote). The
      convolutions named by their weights in --keep-float stay float; with --only, only
      that convolution (its weights, its input and its output) is int8.
  quantize.py sensitivity MODEL RANGES DIR [quantize's options]
      DIR/W.onnx for every convolution W that quantize would make int8: that one alone
      in int8, for build/model_sensitivity. DIR/layers.tsv lists them with their
      multiply-adds.

What is quantised: the convolutions followed by a Relu (112 of 119), with weights
symmetric per output channel (DequantizeLinear on axis 0) and biases int32 at input
scale x weight scale; every activation between them uint8 per tensor (the model's
input, the Relu outputs with zero point 0, the residual sums and the concatenations of
such tensors; max-pooled and resized tensors share their input's scale). The runtime
fuses these into QLinearConv, QLinearAdd and QLinearConcat. The weights are int8 kept
within -63..63 by default (--weight-bits 7): on processors without VNNI the runtime's
u8 x s8 kernels sum two products in 16 bits, which saturates with full int8 weights
(-127..127, --weight-bits 8) and measurably lowers the quality. One convolution whose
weights do not survive int8 stays float (see --float-bound). The seven convolutions
that make the side outputs and their fusion, and what follows them up to the sigmoids,
stay float: they are 0.4 % of the work and set the mask directly.

Ranges: minmax takes each tensor's lowest and highest value over all pictures; tails
takes the mean over the pictures of the 0.01 % and 99.99 % points; mse takes, from the
tensor's histogram over all pictures, the range whose uint8 steps give the least mean
squared error (values outside the range are clipped to it).
"""

import argparse
import collections
import copy
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, version_converter, TensorProto


def load_opset13(path):
    model = onnx.load(path)
    opset = next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))
    if opset < 13:  # DequantizeLinear takes a per-channel axis from opset 13 on
        model = version_converter.convert_version(model, 13)
    return model


def plan(graph):
    """The activations to quantise: name -> the name whose scale it shares, or None."""
    producer = {out: node for node in graph.node for out in node.output}
    consumers = collections.defaultdict(list)
    for node in graph.node:
        for name in node.input:
            consumers[name].append(node)
    quantised = {graph.input[0].name: None}
    for node in graph.node:  # the exported graph is in topological order
        op, out = node.op_type, node.output[0]
        if op == "Relu":
            conv = producer.get(node.input[0])
            if conv is not None and conv.op_type == "Conv":
                quantised[out] = None
        elif op in ("MaxPool", "Resize"):
            if node.input[0] in quantised:
                quantised[out] = node.input[0]
        elif op in ("Add", "Concat"):
            if all(name in quantised for name in node.input):
                quantised[out] = None
    # A convolution is quantised when its input is and its Relu output is.
    convs = []
    for node in graph.node:
        if node.op_type != "Conv" or node.input[0] not in quantised:
            continue
        users = consumers[node.output[0]]
        if len(users) == 1 and users[0].op_type == "Relu" and users[0].output[0] in quantised:
            convs.append(node)
    return quantised, convs


def topological(nodes):
    """The nodes in an order where each comes after those whose outputs it reads."""
    producer = {out: node for node in nodes for out in node.output}
    done, order = set(), []

    def visit(node):
        if id(node) in done:
            return
        done.add(id(node))
        for name in node.input:
            if name in producer:
                visit(producer[name])
        order.append(node)

    sys.setrecursionlimit(10000)
    for node in nodes:
        visit(node)
    return order


def probe(args):
    model = load_opset13(args.model)
    quantised, _ = plan(model.graph)
    present = {o.name for o in model.graph.output} | {model.graph.input[0].name}
    for name, shared in quantised.items():
        if shared is None and name not in present:
            model.graph.output.append(
                helper.make_tensor_value_info(name, TensorProto.FLOAT, None))
    onnx.save(model, args.out)
    print(f"probe: {len(model.graph.output)} outputs")


def read_ranges(path, how):
    """Each tensor's range: from build/model_ranges' rows (tensor, picture, lowest,
    highest, 0.01 % point, 99.99 % point), or from a table's (tensor, lowest, highest)."""
    per = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 3:
                if how != "minmax":
                    sys.exit(f"quantize: {path} holds min/max ranges only")
                fields = [fields[0], "", fields[1], fields[2], fields[1], fields[2]]
            name, _, lo, hi, low, high = fields
            per[name].append((float(lo), float(hi), float(low), float(high)))
    ranges = {}
    for name, rows in per.items():
        a = np.array(rows, dtype=np.float64)
        if how == "minmax":
            ranges[name] = (a[:, 0].min(), a[:, 1].max())
        else:
            ranges[name] = (a[:, 2].mean(), a[:, 3].mean())
    return ranges


def mse_error(centres, counts, lo, hi):
    """The squared error of uint8 steps over [lo, hi] (with 0 on a step) for a histogram."""
    scale, zero = uint8_params(lo, hi)
    q = np.clip(np.round(centres / np.float64(scale)) + int(zero), 0, 255)
    return float(np.sum(counts * (centres - (q - int(zero)) * np.float64(scale)) ** 2))


def read_mse_ranges(path):
    """For each tensor, the range with the least squared error: the top end searched
    first with the bottom at the lowest value, then the bottom with that top."""
    ranges = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            name, lo, hi = fields[0], float(fields[1]), float(fields[2])
            counts = np.array(fields[3:], dtype=np.float64)
            edges = np.linspace(lo, hi, len(counts) + 1)
            centres = (edges[:-1] + edges[1:]) / 2
            if hi <= lo:
                ranges[name] = (lo, hi)
                continue
            tops = [e for e in edges[len(edges) // 16:] if e > 0] or [hi]
            best_hi = min(tops, key=lambda t: mse_error(centres, counts, lo, t))
            best_lo = lo
            if lo < 0:
                bottoms = [e for e in edges[:len(edges) - len(edges) // 16] if e < 0]
                best_lo = min(bottoms, key=lambda b: mse_error(centres, counts, b, best_hi))
            ranges[name] = (best_lo, best_hi)
    return ranges


def uint8_params(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255.0 if hi > lo else 1.0
    zero = int(np.clip(np.round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def chosen_ranges(args):
    ranges = read_ranges(args.ranges, "minmax" if args.ranges_how == "mse" else args.ranges_how)
    if args.ranges_how == "mse":
        if not args.histograms:
            sys.exit("quantize: --ranges mse needs --histograms")
        ranges.update(read_mse_ranges(args.histograms))
    return ranges


def quantize(args, model=None, ranges=None):
    model = model if model is not None else load_opset13(args.model)
    graph = model.graph
    quantised, convs = plan(graph)
    ranges = ranges if ranges is not None else chosen_ranges(args)
    keep_float = set(filter(None, args.keep_float.split(",")))
    if args.only:
        keep_float = {node.input[1] for node in convs if node.input[1] != args.only}
        if len(keep_float) == len(convs):
            sys.exit(f"quantize: {args.only} is no convolution that can be int8")
    convs = [node for node in convs if node.input[1] not in keep_float]
    inits = {t.name: t for t in graph.initializer}
    new_inits, new_nodes = [], []

    # Activation scales, in graph order so that shared ones are known first.
    params = {}
    for name, shared in quantised.items():
        if shared is not None:
            params[name] = params[shared]
            continue
        if name not in ranges:
            sys.exit(f"quantize: no range for {name}")
        lo, hi = ranges[name]
        params[name] = uint8_params(lo, hi)

    # QuantizeLinear and DequantizeLinear after each quantised activation; its
    # consumers read the dequantised tensor. With --only, just the convolution's input
    # and output.
    relu_out = {node.input[0]: node.output[0] for node in graph.node
                if node.op_type == "Relu"}
    active = set(params)
    if args.only:
        active = {convs[0].input[0], relu_out[convs[0].output[0]]}
    renamed = {}
    for name, (scale, zero) in params.items():
        if name not in active:
            continue
        s, z = name + "_scale", name + "_zero"
        new_inits += [numpy_helper.from_array(np.array(scale, np.float32), s),
                      numpy_helper.from_array(np.array(zero, np.uint8), z)]
        new_nodes.append(helper.make_node("QuantizeLinear", [name, s, z],
                                          [name + "_q"], name=name + "_Q"))
        new_nodes.append(helper.make_node("DequantizeLinear", [name + "_q", s, z],
                                          [name + "_dq"], name=name + "_DQ"))
        renamed[name] = name + "_dq"
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name in renamed:
                node.input[i] = renamed[name]

    # Weights per output channel, biases at input scale x weight scale.
    qmax = 127 if args.weight_bits == 8 else 63
    kept_float = []
    for node in convs:
        x = node.input[0][:-3] if node.input[0].endswith("_dq") else node.input[0]
        x_scale = float(params[x][0])
        w = numpy_helper.to_array(inits[node.input[1]]).astype(np.float64)
        peak = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
        w_scale = np.where(peak > 0, peak / qmax, 1.0)
        q = np.clip(np.round(w / w_scale.reshape(-1, 1, 1, 1)), -qmax, qmax).astype(np.int8)
        # The most the rounded weights can move one output value, for inputs within
        # their range, against the range of the output: a channel whose few large
        # weights set the scale for many small ones, under a large bias, loses its
        # small weights' work (one convolution of u2netp, at 27 times its output
        # range where the others stay under 2.2). Such a convolution stays float.
        probed = x
        while quantised[probed] is not None:  # a shared scale: the probed tensor's range
            probed = quantised[probed]
        x_range = ranges[probed]
        y_range = ranges[relu_out[node.output[0]]]
        moved = (np.abs(q * w_scale.reshape(-1, 1, 1, 1) - w).reshape(w.shape[0], -1)
                 .sum(axis=1).max() * max(abs(x_range[0]), abs(x_range[1])))
        if moved > args.float_bound * (y_range[1] - y_range[0]):
            kept_float.append(node.input[1])
            continue
        wn = node.input[1]
        new_inits += [numpy_helper.from_array(q, wn + "_i8"),
                      numpy_helper.from_array(w_scale.astype(np.float32), wn + "_scale"),
                      numpy_helper.from_array(np.zeros(w.shape[0], np.int8), wn + "_zero")]
        new_nodes.append(helper.make_node(
            "DequantizeLinear", [wn + "_i8", wn + "_scale", wn + "_zero"], [wn + "_dq"],
            name=wn + "_DQ", axis=0))
        node.input[1] = wn + "_dq"
        if len(node.input) > 2 and node.input[2]:
            bn = node.input[2]
            b = numpy_helper.to_array(inits[bn]).astype(np.float64)
            b_scale = (x_scale * w_scale).astype(np.float32)
            qb = np.round(b / b_scale.astype(np.float64)).astype(np.int32)
            new_inits += [numpy_helper.from_array(qb, bn + "_i32"),
                          numpy_helper.from_array(b_scale, bn + "_scale"),
                          numpy_helper.from_array(np.zeros(w.shape[0], np.int32),
                                                  bn + "_zero")]
            new_nodes.append(helper.make_node(
                "DequantizeLinear", [bn + "_i32", bn + "_scale", bn + "_zero"],
                [bn + "_dq"], name=bn + "_DQ", axis=0))
            node.input[2] = bn + "_dq"

    # A convolution left float must not read a per-tensor DequantizeLinear: the
    # runtime's graph optimisation would then quantise its float weights itself, per
    # tensor (its WeightBiasQuantization step), which ruins the convolution kept float
    # above and the side outputs. Such a convolution reads its input through a
    # DequantizeLinear of its own, the same scale given once per channel.
    quantised_weights = {node.input[1] for node in graph.node if node.op_type == "Conv"
                         and node.input[1].endswith("_dq")}
    for node in graph.node:
        if node.op_type != "Conv" or node.input[1] in quantised_weights:
            continue
        if not node.input[0].endswith("_dq"):
            continue
        x = node.input[0][:-3]
        scale, zero = params[x]
        channels = numpy_helper.to_array(inits[node.input[1]]).shape[1]
        tag = f"{x}_for_{node.output[0]}"
        new_inits += [numpy_helper.from_array(np.full(channels, scale, np.float32),
                                              tag + "_scale"),
                      numpy_helper.from_array(np.full(channels, zero, np.uint8),
                                              tag + "_zero")]
        new_nodes.append(helper.make_node(
            "DequantizeLinear", [x + "_q", tag + "_scale", tag + "_zero"], [tag],
            name=tag + "_DQ", axis=1))
        node.input[0] = tag
    graph.initializer.extend(new_inits)
    nodes = topological(list(graph.node) + new_nodes)
    del graph.node[:]
    graph.node.extend(nodes)
    # Float weights and biases that no node reads any more are dropped.
    used = {name for node in graph.node for name in node.input}
    kept = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    onnx.checker.check_model(model)
    onnx.save(model, args.out)
    print(f"quantize: {len(quantised_weights)} convolutions int8, "
          f"{len(active)} activations uint8 ({args.ranges_how} ranges, "
          f"{args.weight_bits}-bit weights); float: {', '.join(kept_float) or 'none'}")


def table(args):
    """The min/max table: for each tensor with a scale of its own, the lowest and the
    highest value over every row, as text exactly as the ranges file holds them."""
    quantised, _ = plan(load_opset13(args.model).graph)
    wanted = [name for name, shared in quantised.items() if shared is None]
    lows, highs = {}, {}
    with open(args.ranges) as f:
        for line in f:
            name, _, lo, hi, _, _ = line.rstrip("\n").split("\t")
            if name not in lows or float(lo) < float(lows[name]):
                lows[name] = lo
            if name not in highs or float(hi) > float(highs[name]):
                highs[name] = hi
    missing = [name for name in wanted if name not in lows]
    if missing:
        sys.exit(f"table: no range for {', '.join(missing)}")
    with open(args.out, "w") as out:
        for name in wanted:
            out.write(f"{name}\t{lows[name]}\t{highs[name]}\n")
    print(f"table: {len(wanted)} tensors")


def sensitivity(args):
    model = load_opset13(args.model)
    _, convs = plan(model.graph)
    inits = {t.name: t for t in model.graph.initializer}
    os.makedirs(args.out, exist_ok=True)
    dims = {}  # the output sizes, for the multiply-adds
    shapes = onnx.shape_inference.infer_shapes(model).graph.value_info
    for v in shapes:
        dims[v.name] = [d.dim_value for d in v.type.tensor_type.shape.dim]
    with open(os.path.join(args.out, "layers.tsv"), "w") as table:
        for node in convs:
            w = node.input[1]
            shape = list(numpy_helper.to_array(inits[w]).shape)
            out = dims.get(node.output[0], [0, 0, 0, 0])
            macs = int(np.prod(shape)) * out[-1] * out[-2]
            table.write(f"{w}\t{macs}\n")
    ranges = chosen_ranges(args)
    for node in convs:
        w = node.input[1]
        one = copy.copy(args)
        one.only, one.out = w, os.path.join(args.out, w + ".onnx")
        quantize(one, copy.deepcopy(model), ranges)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("probe")
    p.add_argument("model")
    p.add_argument("out")
    t = sub.add_parser("table")
    t.add_argument("model")
    t.add_argument("ranges")
    t.add_argument("out")
    q = sub.add_parser("quantize")
    q.add_argument("model")
    q.add_argument("ranges")
    q.add_argument("out")
    s = sub.add_parser("sensitivity")
    s.add_argument("model")
    s.add_argument("ranges")
    s.add_argument("out")
    for q in (q, s):
        q.add_argument("--ranges", dest="ranges_how", choices=["minmax", "tails", "mse"],
                       default="minmax")
        q.add_argument("--histograms", default="")
        q.add_argument("--keep-float", default="")
        q.add_argument("--only", default="")
        q.add_argument("--weight-bits", type=int, choices=[8, 7], default=7)
        q.add_argument("--float-bound", type=float, default=10.0,
                       help="a convolution whose int8 weights can move an output value "
                            "by more than this many times its output range stays float")
    args = parser.parse_args()
    {"probe": probe, "table": table, "quantize": quantize,
     "sensitivity": sensitivity}[args.command](args)


if __name__ == "__main__":
    main()
