"""belvan_wire: the wire's pure-Python side, shared by the virtual bus, the
command line and the gateway.

- ``codec``: SLIP framing and CRC-8, written from the public definitions
  and sharing no code with the C++ link, so that each checks the other;
- ``signals``: the one-byte signal codes, their abbreviations and messages;
- ``terminal``: raw terminal set-up, line rates and byte times, and
  real-time scheduling for loops that must keep time;
- ``settle``: late bytes taken off a line on a second, read-only
  descriptor, so that no request takes them for its answer.

It depends on nothing but the standard library, and never on the C++
module: the virtual bus that tests the link must not share its bugs.
"""
