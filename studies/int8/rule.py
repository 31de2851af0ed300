#!/usr/bin/python3
"""Whether a candidate model's quality_bench output meets the rule for shipping it.

  rule.py REFERENCE.txt CANDIDATE.txt...

In every group of pictures with a subject (one subject in colour, several, grey, all),
the candidate's IoU and opaque-interior share must be at least the reference's when
both are rounded to three decimals, and its mean alpha error at most the reference's
rounded to four; every picture gets the same kind of reply (a cut-out or code 2); and
every subject picture is cut out. Prints one line for each candidate with the figures
that fail, and exits 1 when any candidate fails.
"""

import sys

GROUPS = ("all with a subject", "one subject, colour", "several subjects, colour",
          "one subject, grey")


def read(path):
    replies, groups = {}, {}
    section = "pictures"
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("averages"):
                section = "averages"
                continue
            if not line.strip() or line.startswith("picture "):
                continue
            if section == "pictures":
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit():
                    replies[fields[0]] = " ".join(fields[4:])
            else:
                name = line[:32].strip()
                fields = line[32:].split()
                if name in GROUPS and len(fields) == 4:
                    groups[name] = (float(fields[1]), float(fields[2]), float(fields[3]))
    return replies, groups


def check(reference, candidate):
    ref_replies, ref_groups = reference
    replies, groups = candidate
    faults = []
    for name in GROUPS:
        if name not in groups or name not in ref_groups:
            faults.append(f"{name}: missing")
            continue
        (ri, re, ro), (ci, ce, co) = ref_groups[name], groups[name]
        if round(ci, 3) < round(ri, 3):
            faults.append(f"{name}: IoU {ci:.3f} < {ri:.3f}")
        if round(ce, 4) > round(re, 4):
            faults.append(f"{name}: error {ce:.4f} > {re:.4f}")
        if round(co, 3) < round(ro, 3):
            faults.append(f"{name}: opaque {co:.3f} < {ro:.3f}")
    for picture, reply in ref_replies.items():
        if replies.get(picture) != reply:
            faults.append(f"{picture}: {replies.get(picture)} where the reference gave {reply}")
    faults += [f"{p}: not cut out" for p, r in replies.items()
               if "-none-" not in p and r != "cut-out"]
    return faults


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    reference = read(sys.argv[1])
    failed = False
    for path in sys.argv[2:]:
        faults = check(reference, read(path))
        failed |= bool(faults)
        print(f"{path}: " + ("meets the rule" if not faults else "; ".join(faults)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
