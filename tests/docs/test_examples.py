"""Every code example of the README and the pages runs, so that the
documentation cannot drift from the code: Python blocks as a session per
page, `>>>` blocks as doctests, console sessions against the demo bus with
their output compared. A block that cannot run here is marked so in its
first line (test_pages checks that every other block is one of these)."""

from __future__ import annotations

from pathlib import Path

import pytest

from pages import Block, all_blocks
from sessions import PythonSessions, is_server, run_console


def _examples() -> list[tuple[Block, Block | None]]:
    """The blocks to run, in page order; a console session that starts the
    bus goes with the next console block, which talks to it."""
    runnable = [b for b in all_blocks() if b.language in ("python", "pycon", "console") and not b.marked_not_run]
    examples: list[tuple[Block, Block | None]] = []
    taken: set[int] = set()
    for i, block in enumerate(runnable):
        if id(block) in taken:
            continue
        second = None
        if block.language == "console" and is_server(block):
            following = [b for b in runnable[i + 1 :] if b.page == block.page and b.language == "console"]
            assert following, f"{block.where}: nothing talks to the bus this session starts"
            second = following[0]
            taken.add(id(second))
        examples.append((block, second))
    return examples


EXAMPLES = _examples()


@pytest.mark.parametrize("block, second", EXAMPLES, ids=[f"{b.where} {b.language}" for b, _ in EXAMPLES])
def test_example_runs_as_shown(block: Block, second: Block | None, python_sessions: PythonSessions,
                               tmp_path: Path) -> None:
    if block.language == "python":
        python_sessions.run_python(block)
    elif block.language == "pycon":
        python_sessions.run_pycon(block)
    else:
        run_console(block, second, tmp_path)
