"""Builds the client's link order from callgrind profiles.

  link_order.py CLIENT OUT PROFILE...

CLIENT is the profiled program. Each PROFILE is named cg.STAGE.PID.out and
was written with --dump-instr=yes --compress-pos=no. Stages are taken in
name order; each lists the functions that the earlier ones did not run.
"""
import bisect
import re
import subprocess
import sys

# glibc's names for the implementations its resolvers choose between.
VARIANT = re.compile(r"^(__[a-z0-9_]+?)_(?:sse2|ssse3|sse4_1|sse4_2|sse42|avx|avx2|evex|evex512|"
                     r"avx512f|avx512bw|avx512|erms|rtm)(?:_|$)")


def read_symbols(client):
    """Function starts, with every name and the largest size at each, and
    the IFUNCs."""
    out = subprocess.run(["nm", "--defined-only", "-n", "-S", client], check=True,
                         capture_output=True, text=True).stdout
    at, size, ifuncs = {}, {}, set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            parts.insert(1, "0")  # no size: an assembler label
        if len(parts) != 4 or parts[2] not in "tTwWi":
            continue
        addr, kind, name = int(parts[0], 16), parts[2], parts[3]
        if kind == "i":
            ifuncs.add(name)
        at.setdefault(addr, set()).add(name)
        size[addr] = max(size.get(addr, 0), int(parts[1], 16))
    starts = sorted(at)
    return starts, [at[a] for a in starts], [size[a] for a in starts], ifuncs


def main(client, out_path, profiles):
    starts, names, sizes, ifuncs = read_symbols(client)

    def functions_at(addr):
        # Aliases share an address; which one a link keeps first varies.
        # Code past a function's end (lld's IFUNC stubs) belongs to none.
        k = bisect.bisect_right(starts, addr) - 1
        if k < 0 or (sizes[k] and addr >= starts[k] + sizes[k]):
            return set()
        return names[k]

    stages = {}
    for path in sorted(profiles):
        ran = stages.setdefault(path.rsplit("/", 1)[-1].split(".")[1], set())
        for line in open(path, errors="replace"):
            # Cost lines start with the instruction's address, call lines
            # name the callee's.
            m = re.match(r"(?:calls=\d+ )?0x([0-9a-f]+)", line)
            if m:
                ran |= functions_at(int(m.group(1), 16))

    funcs = set().union(*names)
    stems = {"__" + n.lstrip("_").removeprefix("libc_") for n in ifuncs}
    # A static program runs every resolver at start-up, and which string
    # function each picks depends on the CPU (valgrind's lacks AVX-512): all
    # the choices for one that ran anywhere go first, as any path may call it.
    first = ifuncs | {f for f in funcs if f.endswith("_ifunc")}
    for name in set().union(*stages.values()):
        m = VARIANT.match(name)
        for stem in ({m.group(1)} if m else set()) | {s for s in stems if name.startswith(s + "_")}:
            first |= {f for f in funcs if f.startswith(stem + "_")}

    listed, done = [], set()
    for i, stage in enumerate(sorted(stages)):
        group = stages[stage] | (first if i == 0 else set())
        listed += sorted(group - done)
        done |= group

    with open(out_path, "w") as out:
        out.write("# Functions kavrel-client runs on its common paths, placed together\n"
                  "# by lld. Made by scripts/update-link-order.sh; do not edit by hand.\n")
        out.write("\n".join(listed) + "\n")
    counts = ", ".join(f"{k}: {len(v)}" for k, v in sorted(stages.items()))
    print(f"{len(listed)} functions listed; ran by stage: {counts}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
