"""The pages as a Git host shows them: every relative link leads to a file
of the repository and every anchor to a heading, lists render as lists, and
the layout table tells the truth. (The site's own strict build checks the
same links as MkDocs resolves them.)"""

from __future__ import annotations

import re
import subprocess
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

from pages import PAGES, ROOT, all_blocks, prose_lines, render

PAGE_IDS = [str(page.relative_to(ROOT)) for page in PAGES]


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_links_lead_to_files_and_headings(page: Path) -> None:
    rendered = render(page)
    broken = []
    for href in rendered.links:
        parts = urlsplit(href)
        if parts.scheme or parts.netloc:
            continue
        assert not parts.path.startswith("/"), f"{href}: a link from the root works on one Git host, not on all"
        target = (page.parent / unquote(parts.path)).resolve() if parts.path else page
        if not target.exists() or ROOT not in target.parents:
            broken.append(f"{href}: no such file in the repository")
        elif parts.fragment:
            if target.suffix != ".md":
                broken.append(f"{href}: an anchor in a file that has no headings")
            elif parts.fragment not in render(target).anchors:
                broken.append(f"{href}: no heading makes the anchor #{parts.fragment}")
    assert not broken, "\n".join(broken)


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_headings_of_a_page_make_distinct_anchors(page: Path) -> None:
    # A repeated heading gets a numbered anchor that differs between renderers.
    anchors = render(page).anchors
    assert not [a for a in anchors if re.search(r"-\d+$", a) and a.rsplit("-", 1)[0] in anchors]


SITE_ONLY = ["CHANGELOG.md", "bench/README.md"]  # pages of the site that hold no examples


@pytest.mark.parametrize("page", [*PAGES, *(ROOT / p for p in SITE_ONLY)], ids=[*PAGE_IDS, *SITE_ONLY])
def test_lists_render_as_lists(page: Path) -> None:
    # Git hosts take a list that follows a paragraph line, or one nested by
    # two spaces; the site's renderer wants a blank line before a list and
    # four spaces for a nested one, or it runs the items into the text.
    runs = [p for p in render(page).paragraphs if re.search(r"\n\s*(?:[-*+]|\d+\.) ", p)]
    assert not runs, "list items run into text:\n" + "\n---\n".join(runs)
    flattened = [f"{page.name}:{n}: {line}" for n, line in prose_lines(page) if re.match(r" {1,3}(?:[-*+]|\d+\.) ", line)]
    assert not flattened, "nested list items need four spaces:\n" + "\n".join(flattened)


def test_every_block_runs_or_says_why_not() -> None:
    unknown = [f"{b.where}: a {b.language or 'plain'} block" for b in all_blocks()
               if b.language not in ("python", "pycon", "console") and not b.marked_not_run]
    assert not unknown, ("blocks the docs tests neither run nor find marked with"
                         " '# not run by the docs tests: <why>':\n" + "\n".join(unknown))


def _layout_rows() -> dict[str, str]:
    text = (ROOT / "docs" / "development.md").read_text()
    table = text.split("## Layout", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[0].startswith("`"):
            for folder in re.findall(r"`([^`]+)`", cells[0]):
                rows[folder] = cells[1]
    return rows


def test_layout_table_names_every_top_folder_and_only_real_ones() -> None:
    rows = _layout_rows()
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    top = {path.split("/", 1)[0] + "/" for path in tracked.splitlines() if "/" in path}
    named_tops = {folder.split("/", 1)[0] + "/" for folder in rows}
    assert top - named_tops == set(), "folders the layout table does not name"
    assert [folder for folder in rows if not (ROOT / folder).is_dir()] == []
    # Files it names in a folder's row are there.
    for folder, what in rows.items():
        for name in re.findall(r"`([\w.-]+\.(?:py|cpp|h|pyi|sh))`", what):
            hits = list((ROOT / folder).rglob(name))
            assert hits, f"{folder}: the table names {name}, which is not there"
