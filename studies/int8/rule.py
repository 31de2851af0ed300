#!/usr/bin/python3
"""Whether a candidate model's quality_bench output meets the goals for shipping it.

  rule.py REFERENCE.txt CANDIDATE.txt...

REFERENCE is quality_bench's output for a worker with the float model built in
(-DSW_MODEL=third_party/model/u2netp.onnx),
CANDIDATE the same for a worker built with the candidate model (studies/int8/quality_of),
both with every look the worker takes. Over the pictures with a subject: IoU at least
0.85, on the small subjects at least 0.78, edge error at most 0.150; at most 5 pictures
whose IoU is more than 0.05 below the reference's; and every subject picture cut out.
Prints one line for each candidate with its figures and the goals it misses, and exits
1 when any candidate misses one. Whether the candidate is also faster is measured
apart (bench/side_by_side.py, studies/README.md).
"""

import sys

ALL, SMALL = "all with a subject", "small"
MIN_IOU, MIN_SMALL_IOU, MAX_EDGE = 0.85, 0.78, 0.150
LOSS, MAX_LOSSES = 0.05, 5


def number(text):
    return None if text == "-" else float(text)


def read(path):
    """Each picture's (IoU, reply) and each group's (IoU, edge error)."""
    pictures, groups = {}, {}
    section = "pictures"
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("averages"):
                section = "averages"
                continue
            if not line.strip() or line.startswith("picture "):
                continue
            fields = line.split()
            if section == "pictures":
                # name cover IoU error edge opaque reply...
                if len(fields) >= 7 and fields[0][0].isdigit():
                    pictures[fields[0]] = (float(fields[2]), " ".join(fields[6:]))
            else:
                # name... pictures cover IoU error edge opaque
                name = line[:32].strip()
                fields = line[32:].split()
                if len(fields) == 6 and fields[0].isdigit():
                    groups[name] = (number(fields[2]), number(fields[4]))
    return pictures, groups


def check(reference, candidate):
    ref_pictures, _ = reference
    pictures, groups = candidate
    figures, faults = [], []
    if ALL not in groups or SMALL not in groups:
        return ["averages missing"], ["averages missing"]
    iou, edge = groups[ALL]
    small = groups[SMALL][0]
    losses = sorted(p for p, (r, _) in ref_pictures.items()
                    if "-none-" not in p and p in pictures and pictures[p][0] < r - LOSS)
    figures += [f"IoU {iou:.3f}", f"small {small:.3f}", f"edge {edge:.3f}",
                f"worse by > {LOSS}: {len(losses)}"]
    if iou < MIN_IOU:
        faults.append(f"IoU {iou:.3f} < {MIN_IOU}")
    if small < MIN_SMALL_IOU:
        faults.append(f"small IoU {small:.3f} < {MIN_SMALL_IOU}")
    if edge > MAX_EDGE:
        faults.append(f"edge error {edge:.3f} > {MAX_EDGE}")
    if len(losses) > MAX_LOSSES:
        faults.append(f"{len(losses)} pictures worse by > {LOSS} ({', '.join(losses)})")
    faults += [f"{p}: not cut out" for p, (_, r) in pictures.items()
               if "-none-" not in p and r != "cut-out"]
    faults += [f"{p}: missing" for p in ref_pictures if p not in pictures]
    return figures, faults


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    reference = read(sys.argv[1])
    failed = False
    for path in sys.argv[2:]:
        figures, faults = check(reference, read(path))
        failed |= bool(faults)
        print(f"{path}: {', '.join(figures)}: "
              + ("meets the goals" if not faults else "misses: " + "; ".join(faults)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
