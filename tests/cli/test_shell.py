"""The man pages and the shell completion of belvan and belvan-gateway:
every subcommand and option that `--help` shows is in them, the man page
reads without a warning and `man` finds it where the docs install it, and
bash and zsh complete from the scripts as written."""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import subprocess
import sys
from collections.abc import Callable
from functools import cache
from pathlib import Path

import pytest
from belvan_cli.__main__ import build_parser
from belvan_gateway.__main__ import _parser as gateway_parser
from cli_support import ENDING_WAIT, clean_env

BIN = Path(sys.executable).parent
COMMANDS: dict[str, Callable[[], argparse.ArgumentParser]] = {"belvan": build_parser, "belvan-gateway": gateway_parser}


def help_text(command: str, path: tuple[str, ...]) -> str:
    """What `command PATH --help` prints."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
        COMMANDS[command]().parse_args([*path, "--help"])
    return out.getvalue()


@cache
def tree(command: str) -> dict[tuple[str, ...], tuple[list[str], list[str]]]:
    """Every subcommand path, with the subcommands and the options its --help names."""
    found: dict[tuple[str, ...], tuple[list[str], list[str]]] = {}
    todo: list[tuple[str, ...]] = [()]
    while todo:
        path = todo.pop(0)
        lines = help_text(command, path).splitlines()
        subs: list[str] = []
        for index, line in enumerate(lines):
            if line in ("  SUBCOMMAND", "  OPERATION", "  COMMAND"):  # then the choices, one a line
                for choice in lines[index + 1:]:
                    if choice.startswith("     "):
                        continue  # the help of the one before, wrapped
                    if not (match := re.match(r"    ([a-z0-9][a-z0-9-]*)(?:  |$)", choice)):
                        break
                    subs.append(match.group(1))
        options: set[str] = set()
        for line in lines:
            if line.startswith("  -"):  # an option's line: its flags, then two spaces and its help
                options.update(re.findall(r"(?<![\w-])(--?[a-z][a-z0-9-]*)", re.split(r"\s{2,}", line.strip())[0]))
        found[path] = (subs, sorted(options))
        todo += [(*path, sub) for sub in subs]
    return found


def run(argv: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=ENDING_WAIT, **kwargs)


def man_page(command: str) -> str:
    result = run([str(BIN / command), "--man"], env=clean_env())
    assert (result.returncode, result.stderr) == (0, "")
    return result.stdout


def roff(text: str) -> str:
    return text.replace("-", "\\-")


@pytest.mark.parametrize("command", COMMANDS)
def test_the_man_page_has_every_subcommand_and_option(command):
    page = man_page(command)
    sections = re.split(r'^\.SS "([^"]+)"$', page, flags=re.M)
    by_path = {(): sections[0], **{tuple(name.replace("\\-", "-").split()): body
                                   for name, body in zip(sections[1::2], sections[2::2])}}
    found = tree(command)
    assert len(found) > 2 and set(by_path) == set(found)
    for path, (_, options) in found.items():
        for option in options:
            assert f"\\fB{roff(option)}\\fR" in by_path[path], (path, option)


@pytest.mark.parametrize("command", COMMANDS)
def test_the_man_page_reads_without_a_warning_and_man_finds_it_where_installed(command, tmp_path):
    page = tmp_path / "share" / "man" / "man1" / f"{command}.1"
    page.parent.mkdir(parents=True)
    page.write_text(man_page(command))
    checked = run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)])
    assert (checked.returncode, checked.stderr) == (0, "")
    # As the docs install it: man finds a page in share/man beside a bin/ on PATH, or through MANPATH.
    (tmp_path / "bin").mkdir()
    env = {**clean_env(), "PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}", "MANWIDTH": "80"}
    env.pop("MANPATH", None)
    shown = run(["man", command], env=env)
    assert shown.returncode == 0, shown.stderr
    assert f"{command} - " in shown.stdout and "SYNOPSIS" in shown.stdout
    assert run(["man", "-w", command], env={**env, "MANPATH": str(tmp_path / "share" / "man")}).stdout.strip() \
        == str(page)


def complete_bash(script: str, words: list[str]) -> list[str]:
    """What bash offers for the last of ``words``, through the script."""
    program = f'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); {function(words[0])}; ' \
              'printf "%s\\n" "${COMPREPLY[@]}"'
    result = run(["bash", "-c", program, "bash", script, *words])
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout.split()


def complete_zsh(script: str, words: list[str]) -> list[str]:
    """What zsh's completion would be given for the last of ``words``:
    compadd and _files stand in for the completion system's own."""
    program = ('compdef() { :; }; source "$1"; shift; compadd() { [[ "$1" == -- ]] && shift; '
               'for w in "$@"; do [[ "$w" == "${words[CURRENT]}"* ]] && print -r -- "$w"; done; }; '
               '_files() { print -r -- @files; }; words=("$@"); CURRENT=$#; ' + function(words[0]) + '; true')
    result = run(["zsh", "-f", "-c", program, "zsh", script, *words])
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout.split()


def function(command: str) -> str:
    return "_" + command.replace("-", "_")


@pytest.fixture(scope="module")
def scripts(tmp_path_factory) -> dict[tuple[str, str], str]:
    folder = tmp_path_factory.mktemp("completion")
    made = {}
    for command in COMMANDS:
        for shell in ("bash", "zsh"):
            result = run([str(BIN / command), "--completion", shell], env=clean_env())
            assert (result.returncode, result.stderr) == (0, "")
            path = folder / f"{command}.{shell}"
            path.write_text(result.stdout)
            made[command, shell] = str(path)
    return made


COMPLETE = {"bash": complete_bash, "zsh": complete_zsh}


@pytest.mark.parametrize("shell", COMPLETE)
@pytest.mark.parametrize("command", COMMANDS)
def test_completion_offers_every_subcommand_and_option(scripts, command, shell):
    complete = COMPLETE[shell]
    for path, (subs, options) in tree(command).items():
        words = [command, *path]
        assert sorted(complete(scripts[command, shell], [*words, "-"])) == options, path
        if subs:
            assert complete(scripts[command, shell], [*words, ""]) == subs, path


# (the words so far, the word being completed, what is offered; @files: the file names)
VALUES = [
    (["belvan", "rs485", "--rts-on-send"], "", ["high", "low"]),
    (["belvan", "rs485", "--rx-during-tx"], "o", ["on", "off"]),
    (["belvan", "po"], None, ["ports", "poll"]),
    (["belvan", "poll", "--count", "3", "ask-w"], None, ["ask-word"]),
    (["belvan", "--completion"], "z", ["zsh"]),
    (["belvan", "--rate"], "", []),  # a number: nothing to offer
    (["belvan", "ask-word", "--device"], "", "@files"),
    (["belvan", "monitor", "--pcapng"], "", "@files"),
    (["belvan-gateway", "check"], "", "@files"),  # its CONFIG
    (["belvan-gateway", "run", "--json"], "", "@files"),
]


@pytest.mark.parametrize("shell", COMPLETE)
@pytest.mark.parametrize("words, current, offered", VALUES, ids=[" ".join(c[0]) for c in VALUES])
def test_completion_of_values_and_files(scripts, tmp_path, shell, words, current, offered):
    (tmp_path / "gateway.toml").write_text("")
    (tmp_path / "bus.pcapng").write_text("")
    words = words if current is None else [*words, current]
    got = COMPLETE[shell](scripts[words[0], shell], words) if shell == "zsh" else None
    if shell == "bash":
        program = f'cd "$2"; source "$1"; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); ' \
                  f'{function(words[0])}; printf "%s\\n" "${{COMPREPLY[@]}}"'
        result = run(["bash", "-c", program, "bash", scripts[words[0], shell], str(tmp_path), *words])
        assert result.stderr == ""
        got = result.stdout.split()
    if offered == "@files":
        assert got == (["@files"] if shell == "zsh" else ["bus.pcapng", "gateway.toml"])
    else:
        assert got == offered


@pytest.mark.parametrize("option", [["--man"], ["--completion", "bash"]])
def test_a_reader_that_has_gone_ends_it_quietly(option):
    read_end, write_end = os.pipe()
    os.close(read_end)  # `| head -1` done before the text comes
    proc = subprocess.Popen([str(BIN / "belvan"), *option], stdout=write_end, stderr=subprocess.PIPE,
                            env=clean_env())
    os.close(write_end)
    assert proc.wait(timeout=ENDING_WAIT) == 0
    assert proc.stderr is not None and proc.stderr.read() == b""


def test_an_unknown_shell_is_a_usage_error():
    result = run([str(BIN / "belvan"), "--completion", "fish"], env=clean_env())
    assert (result.returncode, result.stdout) == (2, "")
    assert "invalid choice: 'fish' (choose from 'bash', 'zsh')" in result.stderr


@pytest.mark.parametrize("command", COMMANDS)
def test_zsh_completes_from_the_file_as_the_docs_install_it(scripts, tmp_path, command):
    # In a folder of fpath, named as its function: compinit autoloads it on the first Tab.
    (tmp_path / function(command)).write_text(Path(scripts[command, "zsh"]).read_text())
    program = (f'fpath=("$1" $fpath); autoload -Uz {function(command)}; '
               'compadd() { [[ "$1" == -- ]] && shift; print -r -- "$@"; }; _files() { :; }; compdef() { :; }; '
               f'words=({command} ""); CURRENT=2; {function(command)}')
    result = run(["zsh", "-f", "-c", program, "zsh", str(tmp_path)])
    assert result.stderr == "" and result.stdout.split() == tree(command)[()][0]
