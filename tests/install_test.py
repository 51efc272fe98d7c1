#!/usr/bin/env python3
"""Installs BUILD_DIR into a temporary prefix, as `cmake --install build
--prefix ~/.local` does, and checks what lands there: the four programs,
a man page per program and subcommand (subcommands read from each
program's --help, as the pages are made), and bash completion that
completes subcommands, options and option values.

    install_test.py BUILD_DIR
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path

from test_support import report, scratch_dir

PROGRAMS = ["mosaicor", "mosaicor-inspect", "mosaicor-publish", "mosaicor-sample"]
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def subcommands(program, words=()):
    """Every subcommand path of `program`, from its --help."""
    help_text = subprocess.run([program, *words, "--help"], stdout=subprocess.PIPE, text=True,
                               check=True).stdout
    found, listing = [], False
    for line in help_text.splitlines():
        if re.match(r"^[A-Za-z ]+:$", line):
            listing = line.lower() == "subcommands:"
        elif listing and re.match(r"^  \S", line):
            path = [*words, line.split()[0]]
            found += [path, *subcommands(program, path)]
    return found


def complete(completion, words):
    """What `completion` offers for the last of `words`."""
    script = (f"source {shlex.quote(str(completion))}; COMP_WORDS=({shlex.join(words)}); "
              f"COMP_CWORD={len(words) - 1}; complete -p {shlex.quote(words[0])} >/dev/null; "
              f"_{words[0].replace('-', '_')}; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    done = subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    expect(done.returncode == 0, f"completing {words}: {done.stderr}")
    return [line for line in done.stdout.splitlines() if line]


def main():
    build = Path(sys.argv[1])
    with scratch_dir("mosaicor-install.") as prefix:
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        man1 = prefix / "share/man/man1"
        completions = prefix / "share/bash-completion/completions"
        for program in PROGRAMS:
            binary = prefix / "bin" / program
            expect(binary.is_file(), f"bin/{program}")
            expect((completions / program).is_file(), f"completion of {program}")
            pages = [program] + ["-".join([program, *path]) for path in subcommands(binary)]
            for page in pages:
                path = man1 / f"{page}.1"
                expect(path.is_file(), f"man page {page}(1)")
                if path.is_file():
                    text = path.read_text()
                    expect(f".SH NAME\n{page} \\- " in text, f"{page}(1) names itself")
                    expect(".SH OPTIONS" in text or ".SH DESCRIPTION" in text, f"{page}(1) has a body")
        expect(len(list(man1.glob("mosaicor-publish-*.1"))) >= 8, "a page per publish subcommand")
        rollback = man1 / "mosaicor-publish-rollback.1"
        expect(rollback.is_file() and "\\-\\-to" in rollback.read_text(), "rollback(1) documents --to")
        bake = man1 / "mosaicor.1"
        version = subprocess.run([prefix / "bin/mosaicor", "--version"], stdout=subprocess.PIPE,
                                 text=True).stdout.split()[-1]
        expect(bake.is_file() and f'"mosaicor {version}"' in bake.read_text(),
               "mosaicor(1) is named for it and carries the version")

        publish = completions / "mosaicor-publish"
        inspect = completions / "mosaicor-inspect"
        cases = [
            (publish, ["mosaicor-publish", "ro"], ["root", "rollback"]),
            (publish, ["mosaicor-publish", "rel"], ["releases"]),
            (publish, ["mosaicor-publish", "rollback", "--j"], ["--json"]),
            (publish, ["mosaicor-publish", "rollback", "--links", ""], ["copy", "keep", "skip"]),
            (publish, ["mosaicor-publish", "--links", "copy", "pr"], ["prune", "promote"]),
            (inspect, ["mosaicor-inspect", "qma", ""], ["list", "extract"]),
            (inspect, ["mosaicor-inspect", "-v", "ch"], ["check"]),
            (inspect, ["mosaicor-inspect", "check", "--sa"], ["--sample"]),
        ]
        for completion, words, expected in cases:
            got = complete(completion, words)
            expect(sorted(got) == sorted(expected), f"completing {words}: {got}, not {expected}")
    report("install_test", failures)


if __name__ == "__main__":
    main()
