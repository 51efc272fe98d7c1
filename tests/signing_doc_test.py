#!/usr/bin/env python3
"""Runs the commands of docs/signing.md's worked example and compares what
they make with the bytes the document shows. A "<!-- command: NAME -->"
line names the example its fenced block makes: its standard output, or the
file NAME of the remote `out/remote` it writes. The key files are the
document's own root-key and release-key examples, written as root.pem and
release.pem (mode 0600, as the programs ask) in a scratch directory where the commands run, with BUILD_DIR's
mosaicor-publish first on the PATH.

    signing_doc_test.py SOURCE_DIR BUILD_DIR
"""

import os
import subprocess
import sys
from pathlib import Path

from test_support import report, scratch_dir


def fenced_blocks(doc, kind):
    """The fenced blocks after "<!-- KIND: NAME -->" lines, by NAME, in order."""
    blocks, name, text, inside = {}, None, "", False
    for line in doc.read_text().splitlines():
        if line.startswith(f"<!-- {kind}: "):
            name = line[len(f"<!-- {kind}: "):-len(" -->")]
        elif name and not inside and line.startswith("```"):
            inside, text = True, ""
        elif inside and line == "```":
            blocks[name], name, inside = text, None, False
        elif inside:
            text += line + "\n"
    return blocks


def main():
    source, build = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    doc = source / "docs/signing.md"
    examples, commands = fenced_blocks(doc, "example"), fenced_blocks(doc, "command")
    if not commands:
        sys.exit("signing_doc_test: no commands in docs/signing.md")
    failures = []
    with scratch_dir("mosaicor-signing-doc.") as scratch:
        for file, example in (("root.pem", "root-key"), ("release.pem", "release-key")):
            (scratch / file).write_text(examples[example])
            (scratch / file).chmod(0o600)
        env = dict(os.environ, PATH=f"{build / 'publish'}:{os.environ['PATH']}")
        for name, command in commands.items():
            print(f"$ {command}", end="", flush=True)
            done = subprocess.run(["bash", "-ec", command], cwd=scratch, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            sys.stdout.write(done.stdout + done.stderr)
            if done.returncode != 0:
                failures.append(f"{command.strip()} exited {done.returncode}")
                continue
            written = scratch / "out/remote" / name
            made = written.read_text() if written.is_file() else done.stdout
            if made != examples.get(name):
                failures.append(f"the example {name} should read, as the command makes it:\n{made}")
    report("signing_doc_test", failures)


if __name__ == "__main__":
    main()
