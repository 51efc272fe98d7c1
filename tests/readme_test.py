#!/usr/bin/env python3
"""Runs every command of the README's "Trying the programs", verbatim and in
order, where scripts/run leaves a user: a scratch directory holding `build`
(a link to BUILD_DIR), the small sample world in out/sample-world/ and its
bake in out/sample/, made as scripts/run makes them. HOME is a directory of
the scratch, so that `~/.local` stays there.

The one value the README asks the reader to copy: a `--to GENERATED_AT`
takes the generated_at of the first `kept` line the last `releases` command
printed, in place of the README's example value.

    readme_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from test_support import scratch_dir

SECTION = "## Trying the programs"


def readme_commands(readme):
    """The commands of the section's indented blocks, continuation lines joined."""
    text = readme.read_text()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    commands, pending = [], ""
    for line in text[start:end if end >= 0 else None].splitlines():
        if not line.startswith("    "):
            continue
        pending += line[4:].strip() if pending else line[4:]
        if pending.endswith("\\"):
            pending = pending[:-1].rstrip() + " "
            continue
        commands.append(pending)
        pending = ""
    return commands


def run(command, cwd, env):
    print(f"$ {command}", flush=True)
    done = subprocess.run(["bash", "-ec", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.exit(f"readme_test: exited {done.returncode}: {command}")
    return done.stdout


def main():
    source, build = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    commands = readme_commands(source / "README.md")
    if not commands:
        sys.exit(f"readme_test: no commands under {SECTION!r} in README.md")
    with scratch_dir("mosaicor-readme.") as scratch:
        (scratch / "build").symlink_to(build)
        (scratch / "home").mkdir()
        env = dict(os.environ, HOME=str(scratch / "home"))
        env.pop("MOSAICOR_LOG", None)
        # What scripts/run leaves.
        world = "out/sample-world"
        run(f"mkdir -p {world} && build/sample/mosaicor-sample {world}", scratch, env)
        run(f"build/bake/mosaicor --eor-portal {world}/client_portal.dat "
            f"--eor-cell {world}/client_cell_1.dat --eor-local {world}/client_local_English.dat "
            f"--output out/sample --verify-boot-reachability", scratch, env)

        kept = None
        for command in commands:
            if "--to " in command:
                if kept is None:
                    sys.exit(f"readme_test: no `kept` release listed before: {command}")
                command = re.sub(r"--to \S+", f"--to {kept}", command)
            out = run(command, scratch, env)
            if re.search(r"mosaicor-publish releases ", command):
                lines = [line.split() for line in out.splitlines() if line.startswith("kept ")]
                kept = lines[0][1] if lines else None
        print(f"readme_test: {len(commands)} commands ran")


if __name__ == "__main__":
    main()
