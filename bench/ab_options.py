"""The command line the interleaved A/B scripts share: [--runs N] [--cores LIST] [FLAG...] CLI... -- LOG...

options(argv, doc, default_runs, flags) returns (runs, the taskset prefix, the flags given, the CLIs,
the logs); flags names the scripts' own options that take no value. It exits with doc on anything else.
"""
import sys


def options(argv, doc, default_runs=9, flags=()):
    args, runs, cores, given = list(argv), default_runs, None, set()
    while args and args[0].startswith("--"):
        if args[0] == "--runs" and len(args) > 1:
            runs, args = int(args[1]), args[2:]
        elif args[0] == "--cores" and len(args) > 1:
            cores, args = args[1], args[2:]
        elif args[0] in flags:
            given.add(args[0])
            args = args[1:]
        else:
            sys.exit(doc)
    if "--" not in args:
        sys.exit(doc)
    clis, logs = args[: args.index("--")], args[args.index("--") + 1:]
    if not clis or not logs:
        sys.exit(doc)
    return runs, (["taskset", "-c", cores] if cores else []), given, clis, logs
