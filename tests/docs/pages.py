"""The documentation as its tests read it: the pages, their code blocks, and
their links and headings as a Git host renders them."""

from __future__ import annotations

import re
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path

import markdown

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

RUNNABLE = ("python", "pycon", "console")
# A block that cannot run here says so in its first line, with a reason
# (a C block in a comment of its own).
NOT_RUN = re.compile(r"^(\$ )?(#|//) not run by the docs tests: \S")
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})\s*([^`\s]*)")


@dataclass
class Block:
    page: Path
    line: int  # of the opening fence, counted from 1
    language: str
    text: str

    @property
    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"

    @property
    def marked_not_run(self) -> bool:
        first = self.text.split("\n", 1)[0]
        return bool(NOT_RUN.match(first))


def blocks(page: Path) -> list[Block]:
    """The fenced code blocks of a page, in order."""
    found: list[Block] = []
    lines = page.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, language = opening.groups()
        body = []
        j = i + 1
        while j < len(lines) and not (
            lines[j].strip().startswith(fence[0] * len(fence)) and not lines[j].strip().strip(fence[0])
        ):
            body.append(lines[j][len(indent) :] if lines[j].startswith(indent) else lines[j].lstrip())
            j += 1
        if j == len(lines):
            raise AssertionError(f"{page.relative_to(ROOT)}:{i + 1}: code block never closed")
        found.append(Block(page, i + 1, language, "\n".join(body) + "\n"))
        i = j + 1
    return found


def prose_lines(page: Path) -> list[tuple[int, str]]:
    """The page's lines outside its code blocks, with their numbers."""
    lines = page.read_text(encoding="utf-8").splitlines()
    inside = {n for block in blocks(page) for n in range(block.line, block.line + block.text.count("\n") + 2)}
    return [(n, line) for n, line in enumerate(lines, 1) if n not in inside]


def all_blocks() -> list[Block]:
    return [block for page in PAGES for block in blocks(page)]


def github_slug(heading: str) -> str:
    """A heading's anchor as Git hosts make it: lower case, every character
    but letters, digits, '_', '-' and spaces dropped, a '-' for each space."""
    kept = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return kept.replace(" ", "-")


class _Reader(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.headings: list[str] = []
        self.paragraphs: list[str] = []
        self._heading: list[str] | None = None
        self._text: list[list[str]] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "a":
            self.links += [value for name, value in attrs if name == "href" and value]
        if re.fullmatch(r"h[1-6]", tag):
            self._heading = []
        if tag in ("p", "li"):
            self._text.append([])

    def handle_endtag(self, tag: str) -> None:
        if re.fullmatch(r"h[1-6]", tag) and self._heading is not None:
            self.headings.append("".join(self._heading))
            self._heading = None
        if tag in ("p", "li") and self._text:
            self.paragraphs.append("".join(self._text.pop()))

    def handle_data(self, data: str) -> None:
        if self._heading is not None:
            self._heading.append(data)
        for text in self._text:
            text.append(data)


@dataclass
class Rendered:
    links: list[str]
    anchors: list[str]  # in page order; a repeated heading gets -1, -2, ...
    paragraphs: list[str]  # the text of every paragraph and list item


def render(page: Path) -> Rendered:
    """The page through a plain Markdown renderer, as the site's is."""
    html = markdown.markdown(page.read_text(encoding="utf-8"), extensions=["tables", "fenced_code"])
    reader = _Reader()
    reader.feed(html)
    anchors: list[str] = []
    for heading in reader.headings:
        slug = github_slug(heading)
        n = 0
        while (slug if n == 0 else f"{slug}-{n}") in anchors:
            n += 1
        anchors.append(slug if n == 0 else f"{slug}-{n}")
    return Rendered(reader.links, anchors, reader.paragraphs)
