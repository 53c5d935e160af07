"""belvan_share: a bus that a gateway holds, shared with local programs.

- ``protocol``: the JSON lines on the gateway's Unix socket, which the
  gateway and its clients both speak;
- ``client``: ``SharedRS485``, the nine methods of ``belvan.RS485`` through
  that socket, and ``watch``, the stream of the gateway's exchanges.

- ``aio``: ``AsyncRS485``, the same nine methods as coroutines, for any
  number of asyncio tasks, on a gateway's share or on the device itself.

The share's clients need nothing beyond the standard library, and run on
CPython 3.10 to 3.13; where the belvan module is installed they raise its
exception classes (``errors``). Only a device opened directly needs the
module and its exchange engine.
"""

from .client import SharedRS485, find_socket, share_dirs, watch
from .errors import ShareError

__all__ = ["SharedRS485", "ShareError", "find_socket", "share_dirs", "watch"]
