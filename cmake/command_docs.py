#!/usr/bin/env python3
"""Makes a program's man pages and its bash completion from its own --help.

    command_docs.py PROGRAM NAME SUMMARY OUT_DIR [--help2man HELP2MAN]

Walks the subcommands the program's --help lists, at every depth, and writes
OUT_DIR/completions/NAME (bash) and, with --help2man, one page per command as
git has them: OUT_DIR/man1/NAME.1, OUT_DIR/man1/NAME-SUB.1, ... A subcommand
added to the program gets its page and its completion with no change here.
"""

import argparse
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SECTION = re.compile(r"^(Positionals|Options|Subcommands|POSITIONALS|OPTIONS|SUBCOMMANDS):$")


class Command:
    def __init__(self, words, summary):
        self.words = words  # the subcommand path, [] for the program itself
        self.summary = summary
        self.options = []  # (names, type name or None)
        self.has_positionals = False
        self.subcommands = []  # Command


def entries(help_text):
    """(section, first line, continuation text) of each entry of --help."""
    section, entry = None, None
    for line in help_text.splitlines():
        match = SECTION.match(line)
        if match:
            if entry:
                yield entry
            section, entry = match.group(1).lower(), None
        elif section and re.match(r"^  \S", line):
            if entry:
                yield entry
            entry = [section, line.strip(), ""]
        elif section and entry and line.startswith("   "):
            entry[2] += " " + line.strip()
        elif not line.strip() and entry:
            yield entry
            entry = None
    if entry:
        yield entry


def describe(program, words, summary):
    help_text = run([program, *words, "--help"])
    command = Command(words, summary)
    for section, head, more in entries(help_text):
        columns = re.split(r"  +", head, maxsplit=1)
        tokens = columns[0].split(" ")
        description = " ".join(filter(None, [columns[1] if len(columns) > 1 else "", more.strip()]))
        if section == "positionals":
            command.has_positionals = True
        elif section == "options":
            type_name = tokens[1] if len(tokens) > 1 and tokens[1] not in ("REQUIRED", "Excludes:", "Needs:") else None
            command.options.append((tokens[0].split(","), type_name))
        elif section == "subcommands":
            command.subcommands.append(describe(program, [*words, tokens[0]], description))
    return command


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.exit(f"command_docs: {shlex.join(argv)} exited {done.returncode}:\n{done.stdout}")
    return done.stdout


def walk(command):
    yield command
    for sub in command.subcommands:
        yield from walk(sub)


def page_name(name, command):
    return "-".join([name, *command.words])


def write_man_pages(help2man, program, name, root, out_dir):
    out_dir.mkdir(parents=True)
    commands = list(walk(root))
    version = run([program, "--version"]).split()[-1]
    for command in commands:
        page = out_dir / (page_name(name, command) + ".1")
        argv = [help2man, "--no-info", "--no-discard-stderr", "--section=1", f"--output={page}",
                f"--name={command.summary.rstrip('.')}"]
        others = [c for c in commands if c is not command]
        see_also = out_dir / (page_name(name, command) + ".see-also")
        if others:
            see_also.write_text("[SEE ALSO]\n" + ",\n".join(
                f".BR {page_name(name, c)} (1)" for c in others) + "\n")
            argv.append(f"--include={see_also}")
        # Every page is named for its command, whatever the first line of
        # the program's --version says, and carries the program's version.
        argv.append(f"--version-string={page_name(name, command)} {version}")
        # help2man runs its argument through the shell, so a subcommand's
        # words follow the program's quoted path.
        argv.append(shlex.join([program, *command.words]))
        subprocess.run(argv, check=True)
        see_also.unlink(missing_ok=True)


def choices_of(type_name):
    """The values an option takes, when its type name lists them: CLI11's
    "copy|keep|skip:{copy,keep,skip}", or "copy|keep|skip"; none for
    placeholders such as "GENERATED_AT|N"."""
    listed = re.search(r"\{([^}]*)\}$", type_name)
    if listed:
        return listed.group(1).split(",")
    values = type_name.split("|")
    if len(values) > 1 and all(re.fullmatch(r"[a-z0-9][a-z0-9._-]*", v) for v in values):
        return values
    return []


def bash_words(words):
    return " ".join(words)


def completion(name, root):
    function = "_" + re.sub(r"\W", "_", name)
    subcommands, options, valued, choices, files = [], [], [], [], []
    # Keyed by the command's words after the program's name (bash refuses an
    # empty key).
    for command in walk(root):
        path = shlex.quote(bash_words([name, *command.words]))
        subcommands.append(f"[{path}]={shlex.quote(bash_words(c.words[-1] for c in command.subcommands))}")
        options.append(f"[{path}]={shlex.quote(bash_words(n for names, _ in command.options for n in names))}")
        if command.has_positionals:
            files.append(f"[{path}]=1")
        for names, type_name in command.options:
            if not type_name:
                continue
            for option in names:
                key = shlex.quote(bash_words([name, *command.words, option]))
                valued.append(f"[{key}]=1")
                if choices_of(type_name):
                    choices.append(f"[{key}]={shlex.quote(bash_words(choices_of(type_name)))}")
    return f"""# bash completion for {name}, made from its --help at build time.
{function}() {{
  local -A subcommands=({' '.join(subcommands)})
  local -A options=({' '.join(options)})
  local -A valued=({' '.join(valued)})
  local -A choices=({' '.join(choices)})
  local -A files=({' '.join(files)})
  local cur=${{COMP_WORDS[COMP_CWORD]}} path={shlex.quote(name)} word i key
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    key="$path $word"
    if [[ " ${{subcommands[$path]}} " == *" $word "* ]]; then
      path=$key
    elif [[ -n ${{valued[$key]:-}} ]]; then
      ((i++))
    fi
  done
  COMPREPLY=()
  local prev_key="$path ${{COMP_WORDS[COMP_CWORD-1]}}"
  if ((COMP_CWORD > 1)) && [[ -n ${{valued[$prev_key]:-}} ]]; then
    if [[ -n ${{choices[$prev_key]:-}} ]]; then
      mapfile -t COMPREPLY < <(compgen -W "${{choices[$prev_key]}}" -- "$cur")
    else
      compopt -o default 2>/dev/null
    fi
    return 0
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${{options[$path]}}" -- "$cur")
    return 0
  fi
  mapfile -t COMPREPLY < <(compgen -W "${{subcommands[$path]}}" -- "$cur")
  [[ -n ${{files[$path]:-}} ]] && compopt -o default 2>/dev/null
  return 0
}}
complete -F {function} {name}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("name")
    parser.add_argument("summary")
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--help2man")
    args = parser.parse_args()

    root = describe(args.program, [], args.summary)
    if args.out_dir.exists():
        shutil.rmtree(args.out_dir)
    (args.out_dir / "completions").mkdir(parents=True)
    (args.out_dir / "completions" / args.name).write_text(completion(args.name, root))
    if args.help2man:
        write_man_pages(args.help2man, args.program, args.name, root, args.out_dir / "man1")


if __name__ == "__main__":
    main()
