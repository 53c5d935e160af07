"""Builds the site from the repository as a Git host shows it.

The pages link to each other and to files outside docs/ (the README, the
changelog, the license, the tour, the benchmark notes) with plain relative
links, which work on any Git host. The site gets the same files at the same
paths: README.md becomes the home page, and every file outside docs/ that a
page links to is served at its own path in the repository, a Markdown file
as a page and any other file as itself. Each link is then rewritten from its
place in the repository to its place in the site, and the build checks it
like any other.
"""

from __future__ import annotations

import posixpath
import re
from pathlib import Path
from urllib.parse import urlsplit

from mkdocs.config.defaults import MkDocsConfig
from mkdocs.structure.files import File, Files
from mkdocs.structure.pages import Page

HOME = "README.md"

# [text](target) and [text](target "title"), and reference definitions.
INLINE_LINK = re.compile(r"(\]\()([^)\s]+)((?:\s+\"[^\"]*\")?\))")
REFERENCE = re.compile(r"^(\s{0,3}\[[^\]]+\]:\s*)(\S+)", re.MULTILINE)
FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+).+?\1")


def _root(config: MkDocsConfig) -> Path:
    return Path(config.config_file_path).resolve().parent


def _docs(config: MkDocsConfig) -> str:
    return Path(config.docs_dir).resolve().relative_to(_root(config)).as_posix()


def _site_path(repo_path: str, docs: str) -> str:
    """Where a repository file lives in the site."""
    if repo_path == HOME:
        return "index.md"
    if repo_path.startswith(docs + "/"):
        return repo_path[len(docs) + 1 :]
    return repo_path


def _prose(markdown: str) -> list[tuple[bool, str]]:
    """The text in pieces, each marked True when it is prose that may hold
    links, False when it is code (fenced blocks and code spans)."""
    pieces: list[tuple[bool, str]] = []
    fence = ""
    for line in markdown.splitlines(keepends=True):
        opened = FENCE.match(line)
        if fence:
            pieces.append((False, line))
            if opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
                fence = ""
            continue
        if opened:
            fence = opened.group(1)
            pieces.append((False, line))
            continue
        at = 0
        for span in CODE_SPAN.finditer(line):
            pieces += [(True, line[at : span.start()]), (False, span.group(0))]
            at = span.end()
        pieces.append((True, line[at:]))
    return pieces


def _targets(markdown: str) -> list[str]:
    found = []
    for is_prose, text in _prose(markdown):
        if is_prose:
            found += [m.group(2) for m in INLINE_LINK.finditer(text)]
            found += [m.group(2) for m in REFERENCE.finditer(text)]
    return found


def _resolve(page_repo_path: str, target: str) -> tuple[str, str] | None:
    """The repository path a relative link leads to, and its #fragment;
    None for URLs, absolute paths and links within the page."""
    parts = urlsplit(target)
    if parts.scheme or parts.netloc or not parts.path or parts.path.startswith("/"):
        return None
    path = posixpath.normpath(posixpath.join(posixpath.dirname(page_repo_path), parts.path))
    return path, ("#" + parts.fragment if parts.fragment else "")


def on_files(files: Files, config: MkDocsConfig) -> Files:
    root, docs = _root(config), _docs(config)
    sources = [HOME] + [f"{docs}/{f.src_uri}" for f in files.documentation_pages()]
    wanted = {HOME}
    for source in sources:
        for target in _targets((root / source).read_text(encoding="utf-8")):
            resolved = _resolve(source, target)
            if resolved is None or resolved[0].startswith("../"):
                continue
            path = resolved[0]
            if not path.startswith(docs + "/") and (root / path).is_file():
                wanted.add(path)
    for path in sorted(wanted):
        files.append(File.generated(config, _site_path(path, docs), abs_src_path=str(root / path)))
    return files


def on_page_markdown(markdown: str, page: Page, config: MkDocsConfig, files: Files) -> str:
    root, docs = _root(config), _docs(config)
    assert page.file.abs_src_path is not None  # every page here comes from a file
    page_repo_path = Path(page.file.abs_src_path).resolve().relative_to(root).as_posix()
    here = posixpath.dirname(page.file.src_uri)

    def rewrite(target: str) -> str:
        resolved = _resolve(page_repo_path, target)
        if resolved is None:
            return target
        path, fragment = resolved
        if path == page_repo_path:
            return target  # a link within the page
        return posixpath.relpath(_site_path(path, docs), here or ".") + fragment

    out = []
    for is_prose, text in _prose(markdown):
        if is_prose:
            text = INLINE_LINK.sub(lambda m: m.group(1) + rewrite(m.group(2)) + m.group(3), text)
            text = REFERENCE.sub(lambda m: m.group(1) + rewrite(m.group(2)), text)
        out.append(text)
    return "".join(out)
