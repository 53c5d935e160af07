"""belvan_cli: the ``belvan`` command line, a bench toolkit for an RS-485 bus.

Finds serial ports, makes any of the nine exchanges, polls and scans through
``belvan.RS485``, watches a line without writing to it, and diagnoses a
device. ``main`` in ``belvan_cli.__main__`` is the entry point.
"""
