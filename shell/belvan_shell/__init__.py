"""What belvan's commands give the shell: a man page and bash and zsh
completion, each made from the command's own argparse parser, so that
neither can drift from the options the command takes. Standard library
only; ``add_options`` gives a parser ``--man`` and ``--completion SHELL``.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from importlib.metadata import PackageNotFoundError, version
from typing import Any

SHELLS = ("bash", "zsh")
FILE_METAVARS = frozenset({"PATH", "FILE", "SOCKET", "CONFIG"})  # values that name a file: completed as files
_WORD = re.compile(r"[A-Za-z0-9_.,:+=/@%-]+\Z")  # what goes into a completion script unquoted


@dataclass(frozen=True)
class Option:
    flags: tuple[str, ...]  # ("-h", "--help")
    metavar: str | None  # None: a flag that takes no value
    choices: tuple[str, ...]
    help: str

    @property
    def files(self) -> bool:
        return self.metavar in FILE_METAVARS and not self.choices


@dataclass(frozen=True)
class Positional:
    name: str
    help: str
    choices: tuple[str, ...]
    many: bool

    @property
    def files(self) -> bool:
        return self.name in FILE_METAVARS and not self.choices


@dataclass
class Command:
    """A parser and what it takes; ``words`` from the program's name on."""

    words: tuple[str, ...]
    help: str
    description: str
    epilog: str
    options: list[Option] = field(default_factory=list)
    positionals: list[Positional] = field(default_factory=list)
    subcommands: list[Command] = field(default_factory=list)

    def walk(self) -> Iterator[Command]:
        yield self
        for sub in self.subcommands:
            yield from sub.walk()


def _text(value: Any) -> str:
    return "" if value is None or value == argparse.SUPPRESS else str(value)


def command_of(parser: argparse.ArgumentParser, words: tuple[str, ...] | None = None, help: str = "") -> Command:
    """The command tree of ``parser`` and its subcommands' parsers."""
    command = Command(words or (parser.prog,), help, _text(parser.description), _text(parser.epilog))
    for action in parser._actions:
        if action.help == argparse.SUPPRESS:
            continue
        choices = tuple(str(choice) for choice in action.choices) if action.choices else ()
        if isinstance(action, argparse._SubParsersAction):
            helps = {choice.dest: _text(choice.help) for choice in action._choices_actions}
            for name, sub in action.choices.items():
                command.subcommands.append(command_of(sub, (*command.words, name), helps.get(name, "")))
        elif action.option_strings:
            takes = action.nargs != 0
            metavar = (action.metavar if isinstance(action.metavar, str) else action.dest.upper()) if takes else None
            command.options.append(Option(tuple(action.option_strings), metavar, choices if takes else (),
                                          _help(action)))
        else:
            name = action.metavar if isinstance(action.metavar, str) else action.dest
            command.positionals.append(Positional(name, _help(action), choices, action.nargs in ("*", "+")))
    return command


def _help(action: argparse.Action) -> str:
    text = _text(action.help)
    if "%(" in text:
        try:
            text = text % {**vars(action), "prog": ""}
        except (KeyError, TypeError, ValueError):
            pass
    return text


# -- the man page -------------------------------------------------------------------


def _roff(text: str) -> str:
    """Plain text as roff: backslashes and dashes escaped, and no line that
    roff would take for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line for line in text.split("\n"))


def _paragraphs(text: str) -> list[str]:
    """Raw help text as man paragraphs: lines of prose filled by man, lines
    indented or set out (examples, tables) kept as they are."""
    out: list[str] = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.split("\n")
        if any(line.startswith(" ") for line in lines):
            out += [".PP", ".nf", _roff("\n".join(lines)), ".fi"]
        else:
            out += [".PP", _roff(" ".join(line.strip() for line in lines))]
    return out


def _epilog(text: str, level: str) -> list[str]:
    """An epilog's parts ("examples:", "exit status:") as headings, each
    with its lines as they are."""
    out: list[str] = []
    for part in re.split(r"\n\s*\n(?=\S[^\n]*:\n)", text.strip("\n")):
        heading, _, rest = part.partition("\n")
        if heading.endswith(":") and not heading.startswith(" ") and rest:
            out += [f'{level} "{_roff(heading[:-1].upper() if level == ".SH" else heading[:-1])}"']
            out += [".nf", _roff(rest), ".fi"]
        else:
            out += [".PP", ".nf", _roff(part), ".fi"]
    return out


def _synopsis(command: Command) -> str:
    words = [f"\\fB{_roff(' '.join(command.words))}\\fR"]
    if command.options:
        words.append("[\\fIOPTIONS\\fR]")
    for positional in command.positionals:
        words.append(f"\\fI{_roff(positional.name)}\\fR" + ("..." if positional.many else ""))
    if command.subcommands:
        words.append("\\fISUBCOMMAND\\fR ...")
    return " ".join(words)


CHOICES_INLINE = 40  # characters of {a,b,c} that still fit a man page's line


def _options(options: list[Option]) -> list[str]:
    out: list[str] = []
    for option in options:
        value, help_text = "", option.help
        if option.metavar is not None:
            listed = "{" + ",".join(option.choices) + "}"
            if option.choices and len(listed) > CHOICES_INLINE:
                # A long list of choices would be one word wider than the page:
                # the value's name goes in the head, the choices in the text.
                value, help_text = option.metavar, f"{option.help}; one of: {', '.join(option.choices)}"
            else:
                value = listed if option.choices else option.metavar
            value = " \\fI" + _roff(value) + "\\fR"
        out += [".TP", ", ".join(f"\\fB{_roff(flag)}\\fR" for flag in option.flags) + value, _roff(help_text)]
    return out


def man_page(parser: argparse.ArgumentParser, package: str = "belvan") -> str:
    """The man page, section 1, of the command that ``parser`` parses."""
    top = command_of(parser)
    name = top.words[0]
    summary = top.description.strip().split("\n\n")[0].replace("\n", " ")
    summary = summary.split(". ")[0].split(": ")[0].rstrip(".")  # the first clause: what it is
    lines = [f'.TH "{_roff(name.upper())}" "1" "" "{_roff(f"{package} {_package_version(package)}")}" '
             '"User Commands"', ".SH NAME", f"{_roff(name)} \\- {_roff(summary[:1].lower() + summary[1:])}",
             ".SH SYNOPSIS", _synopsis(top), ".SH DESCRIPTION", *_paragraphs(top.description)]
    if top.positionals:
        lines += [".SH ARGUMENTS", *_positionals(top.positionals)]
    lines += [".SH OPTIONS", *_options(top.options)]
    subcommands = [command for command in top.walk() if command is not top]
    if subcommands:
        lines.append(".SH COMMANDS")
    for command in subcommands:
        lines += [f'.SS "{_roff(" ".join(command.words[1:]))}"', _synopsis(command)]
        if command.help:
            lines += [".PP", _roff(command.help[:1].upper() + command.help[1:] + ("" if command.help.endswith(".")
                                                                                    else "."))]
        if command.description:
            lines += _paragraphs(command.description)
        if command.positionals:
            lines += _positionals(command.positionals)
        lines += _options(command.options)
        if command.epilog:
            lines += _epilog(command.epilog, ".PP\n.B")
    if top.epilog:
        lines += _epilog(top.epilog, ".SH")
    return "\n".join(lines) + "\n"


def _positionals(positionals: list[Positional]) -> list[str]:
    out: list[str] = []
    for positional in positionals:
        shown = "{" + ",".join(positional.choices) + "}" if positional.choices else positional.name
        out += [".TP", f"\\fI{_roff(shown)}\\fR" + ("..." if positional.many else ""), _roff(positional.help)]
    return out


def _package_version(package: str) -> str:
    try:
        return version(package)
    except PackageNotFoundError:
        return "unknown"


# -- completion ------------------------------------------------------------------------


def _words(items: Sequence[str]) -> str:
    return " ".join(item for item in items if _WORD.match(item))


def _data(function: str, top: Command) -> list[str]:
    """The shell functions, the same in bash and zsh, that say what may
    come after the subcommands given so far: the next subcommands, the
    options, whether files are arguments, and what an option's value may
    be ("@file", "@any", or its choices; "@flag" for an option without one)."""
    words, options, files, values = [], [], [], []
    for command in top.walk():
        chain = " ".join(command.words[1:])
        if not all(_WORD.match(word) for word in command.words[1:]):
            continue
        if command.subcommands:
            words.append(f'        "{chain}") echo "{_words([sub.words[-1] for sub in command.subcommands])}" ;;')
        options.append(f'        "{chain}") echo "{_words([flag for option in command.options for flag in option.flags])}" ;;')
        if any(positional.files for positional in command.positionals):
            files.append(f'        "{chain}") echo yes ;;')
        for option in command.options:
            if option.metavar is None:
                continue
            value = _words(option.choices) if option.choices else ("@file" if option.files else "@any")
            for flag in option.flags:
                if _WORD.match(flag):
                    values.append(f'        "{chain}|{flag}") echo "{value}" ;;')

    def case(name: str, what: str, subject: str, rows: list[str], default: str) -> list[str]:
        return [f"{function}_{name}() {{  # {what}", f'    case "{subject}" in', *rows,
                f"        *) echo {default} ;;" if default else "        *) ;;", "    esac", "}"]

    return [*case("words", "$1: the subcommands so far; the subcommands that may come next", "$1", words, ""),
            *case("options", "the options they take", "$1", options, ""),
            *case("files", "whether their arguments are files", "$1", files, ""),
            *case("value", "$2: an option; what its value may be", "$1|$2", values, "@flag")]


def completion(parser: argparse.ArgumentParser, shell: str) -> str:
    """The completion script for ``shell`` (bash or zsh) of the command
    that ``parser`` parses."""
    top = command_of(parser)
    name = top.words[0]
    function = "_" + re.sub(r"\W", "_", name)
    head = [f"# {shell} completion for {name}, written by `{name} --completion {shell}`."]
    if shell == "bash":
        body = [
            f"{function}() {{",
            '    local cur="${COMP_WORDS[COMP_CWORD]}" chain="" word value i',
            "    for ((i = 1; i < COMP_CWORD; i++)); do",
            '        word="${COMP_WORDS[i]}"',
            f'        case " $({function}_words "$chain") " in',
            '            *" $word "*) chain="${chain:+$chain }$word" ;;',
            "        esac",
            "    done",
            "    COMPREPLY=()",
            f'    (( COMP_CWORD > 1 )) && value="$({function}_value "$chain" "${{COMP_WORDS[COMP_CWORD-1]}}")" || value=@flag',
            '    if [[ "$value" != @flag ]]; then',
            '        case "$value" in',
            '            @file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;',
            "            @any) ;;",
            '            *) COMPREPLY=($(compgen -W "$value" -- "$cur")) ;;',
            "        esac",
            '    elif [[ "$cur" == -* ]]; then',
            f'        COMPREPLY=($(compgen -W "$({function}_options "$chain")" -- "$cur"))',
            "    else",
            f'        COMPREPLY=($(compgen -W "$({function}_words "$chain")" -- "$cur"))',
            f'        if (( ${{#COMPREPLY[@]}} == 0 )) && [[ "$({function}_files "$chain")" == yes ]]; then',
            '            compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur"))',
            "        fi",
            "    fi",
            "}",
            f"complete -F {function} {name}",
        ]
        return "\n".join(head + _data(function, top) + body) + "\n"
    if shell != "zsh":
        raise ValueError(f"no completion for the shell {shell!r} (only {', '.join(SHELLS)})")
    body = [
        f"{function}() {{",
        '    local cur="${words[CURRENT]}" chain="" word value next i',
        "    for ((i = 2; i < CURRENT; i++)); do",
        '        word="${words[i]}"',
        f'        case " $({function}_words "$chain") " in',
        '            *" $word "*) chain="${chain:+$chain }$word" ;;',
        "        esac",
        "    done",
        f'    (( CURRENT > 2 )) && value="$({function}_value "$chain" "${{words[CURRENT-1]}}")" || value=@flag',
        '    if [[ "$value" != @flag ]]; then',
        '        case "$value" in',
        "            @file) _files ;;",
        "            @any) ;;",
        "            *) compadd -- ${=value} ;;",
        "        esac",
        '    elif [[ "$cur" == -* ]]; then',
        f'        next="$({function}_options "$chain")"',
        "        compadd -- ${=next}",
        "    else",
        f'        next="$({function}_words "$chain")"',
        '        if [[ -n "$next" ]]; then',
        "            compadd -- ${=next}",
        f'        elif [[ "$({function}_files "$chain")" == yes ]]; then',
        "            _files",
        "        fi",
        "    fi",
        "}",
        f'if [[ "${{funcstack[1]}}" == {function} ]]; then',
        f'    {function} "$@"',
        "else",
        f"    compdef {function} {name}",
        "fi",
    ]
    return "\n".join([f"#compdef {name}", *head] + _data(function, top) + body) + "\n"


# -- the options ------------------------------------------------------------------------


def _emit(text: str) -> None:
    """Write ``text`` to stdout; a reader that has gone (`| head`) ends it quietly."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


class _ManAction(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, package: str = "belvan", **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)
        self.package = package

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        _emit(man_page(parser, self.package))
        parser.exit()


class _CompletionAction(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, default=argparse.SUPPRESS, choices=SHELLS, metavar="SHELL", **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        _emit(completion(parser, str(values)))
        parser.exit()


def add_options(parser: argparse.ArgumentParser, package: str = "belvan") -> None:
    """Give ``parser`` ``--man`` and ``--completion SHELL``, which print the
    man page or the completion script made from it, then exit."""
    parser.add_argument("--man", action=_ManAction, package=package,
                        help="print the man page (roff), for `man -l -` or a man1 folder")
    parser.add_argument("--completion", action=_CompletionAction,
                        help="print the completion script for bash or zsh")
