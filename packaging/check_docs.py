#!/usr/bin/env python3
"""Checks that the manual pages and the bash completion agree with the programs' --help.

    check_docs.py man-options TALLYGLASS FEED   every option of each --help in the page, and
                                                 no option in the page that --help lacks
    check_docs.py man-render TALLYGLASS FEED    man -l formats each page without a warning
    check_docs.py completion TALLYGLASS FEED    the completion offers each command's options
                                                 and the feed's subcommands, and nothing else

The feed's options are checked per subcommand: its synopsis in the page, and the completion
after the subcommand, list exactly the options of `tallyglass-feed SUBCOMMAND --help`.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def run_help(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} ended with status {done.returncode}:\n{done.stderr}")
    return done.stdout


def options_of(text):
    """The options named in a text: long ones of two letters or more, short ones of one."""
    found = set()
    for name in OPTION.findall(text):
        if name.startswith("--") and len(name) > 3:
            found.add(name)
        elif not name.startswith("--") and len(name) == 2:
            found.add(name)
    return found


def subcommands_of(help_text):
    """The subcommands listed in CLI11's SUBCOMMANDS: section."""
    names = []
    in_section = False
    for line in help_text.splitlines():
        if line.strip().upper().startswith("SUBCOMMANDS"):
            in_section = True
            continue
        if in_section:
            match = re.match(r"^\s+([a-z][a-z0-9-]*)\s", line + " ")
            if match:
                names.append(match.group(1))
            elif line.strip():
                break
    return names


def roff_text(path):
    """The page's source with the escapes for hyphens, quotes and fonts resolved."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")
    text = re.sub(r"\\f[BIRP]|\\f\[[A-Z]*\]", "", text)
    text = "\n".join(line for line in text.splitlines() if not line.startswith('.\\"'))
    # The examples run the other program too: its options are checked against its own page.
    return re.sub(r"^\.SH EXAMPLES$.*?(?=^\.SH )", "", text, flags=re.M | re.S)


def commands(tallyglass, feed):
    """(name, words before the options, its --help options) for every command line form."""
    main_help = run_help(tallyglass, "--help")
    feed_help = run_help(feed, "--help")
    subs = subcommands_of(feed_help)
    if not subs:
        sys.exit(f"no subcommands found in the help of {feed}:\n{feed_help}")
    forms = [("tallyglass", [], options_of(main_help)), ("tallyglass-feed", [], options_of(feed_help))]
    for sub in subs:
        forms.append(("tallyglass-feed", [sub], options_of(run_help(feed, sub, "--help"))))
    return forms, subs


def compare(label, wanted, got):
    problems = []
    if wanted - got:
        problems.append(f"{label}: missing {', '.join(sorted(wanted - got))}")
    if got - wanted:
        problems.append(f"{label}: unexpected {', '.join(sorted(got - wanted))}")
    return problems


def synopsis(page, words):
    """The synopsis lines of `tallyglass-feed SUB`: from its .B line to the next paragraph."""
    lines = page.split(".SH SYNOPSIS", 1)[1].split(".SH ", 1)[0].splitlines()
    start = next((i for i, line in enumerate(lines)
                  if re.fullmatch(r"\.B tallyglass-feed " + re.escape(words[0]), line)), None)
    if start is None:
        return None
    block = []
    for line in lines[start + 1:]:
        if line.startswith((".PP", ".SH")):
            break
        block.append(line)
    return "\n".join(block)


def check_man_options(tallyglass, feed):
    forms, subs = commands(tallyglass, feed)
    pages = {name: roff_text(os.path.join(HERE, f"{name}.1")) for name in ("tallyglass", "tallyglass-feed")}
    problems = []
    for name in pages:
        wanted = set().union(*(opts for n, _, opts in forms if n == name))
        problems += compare(f"{name}.1", wanted, options_of(pages[name]))
    for name, words, opts in forms:
        if not words:
            continue
        block = synopsis(pages[name], words)
        if block is None:
            problems.append(f"{name}.1: no synopsis for {name} {words[0]}")
            continue
        problems += compare(f"{name}.1 synopsis of {words[0]}", opts - {"-h", "--help"}, options_of(block))
    for sub in subs:
        if not re.search(r"^\.B " + re.escape(sub) + "$", pages["tallyglass-feed"].split(".SH COMMANDS", 1)[-1], re.M):
            problems.append(f"tallyglass-feed.1: subcommand {sub} not under COMMANDS")
    return problems


def check_man_render(tallyglass, feed):
    problems = []
    for name in ("tallyglass", "tallyglass-feed"):
        page = os.path.join(HERE, f"{name}.1")
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"},
                              timeout=60)
        if done.returncode != 0 or done.stderr.strip():
            problems.append(f"man -l {page}: status {done.returncode}\n{done.stderr}")
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"):
            if not re.search(r"^" + heading + "$", done.stdout, re.M):
                problems.append(f"man -l {page}: no {heading} section in\n{done.stdout[:2000]}")
    return problems


def complete(words, cwd=None):
    """COMPREPLY for the command line `words`, the last word being completed, in `cwd`."""
    script = os.path.join(HERE, "tallyglass.bash")
    program = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
        'spec=$(complete -p "$1"); fn=${spec#*-F }; fn=${fn%% *}; '
        '"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
        'printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", script, *words],
                          capture_output=True, text=True, timeout=60, cwd=cwd)
    if done.returncode != 0:
        sys.exit(f"completion of {words} failed:\n{done.stderr}")
    return {line for line in done.stdout.splitlines() if line}


def check_completion(tallyglass, feed):
    forms, subs = commands(tallyglass, feed)
    problems = []
    for name, words, opts in forms:
        problems += compare(f"completion of {' '.join([name, *words])} -", opts, complete([name, *words, "-"]))
    problems += compare("completion of tallyglass-feed", set(subs), complete(["tallyglass-feed", ""]))
    # Values: the choices the programs accept, for the options that have a closed set.
    for words, wanted in [
        (["tallyglass", "--theme", ""], {"dark", "light"}),
        (["tallyglass", "--protocol", ""], {"ws", "quic"}),
        (["tallyglass", "--tier", ""], {"A", "B", "C"}),
        (["tallyglass", "--kinds", "hod_break,sq"], {"hod_break,squeeze"}),
    ]:
        problems += compare(f"completion of {' '.join(words)}", wanted, complete(words))
    # Files: a configuration is a .toml file (or a folder on the way to one); a replay any file.
    with tempfile.TemporaryDirectory() as folder:
        for name in ("desk.toml", "day.jsonl"):
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "configs"))
        for words, wanted in [
            (["tallyglass", "-c", ""], {"desk.toml", "configs"}),
            (["tallyglass-feed", "ws", "--replay", ""], {"desk.toml", "day.jsonl", "configs"}),
        ]:
            problems += compare(f"completion of {' '.join(words)} in a folder", wanted, complete(words, folder))
    return problems


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    check, tallyglass, feed = sys.argv[1:]
    checks = {"man-options": check_man_options, "man-render": check_man_render,
              "completion": check_completion}
    problems = checks[check](tallyglass, feed)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{check}: the pages and the completion agree with --help")


if __name__ == "__main__":
    main()
