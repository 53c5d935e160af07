"""belvan_share: a bus that a gateway holds, shared with local programs.

- ``protocol``: the JSON lines on the gateway's Unix socket, which the
  gateway and its clients both speak;
- ``client``: ``SharedRS485``, the nine methods of ``belvan.RS485`` through
  that socket, and ``watch``, the stream of the gateway's exchanges.

It needs nothing beyond the standard library and the belvan module, whose
exception classes it raises.
"""

from .client import SharedRS485, ShareError, find_socket, share_dirs, watch

__all__ = ["SharedRS485", "ShareError", "find_socket", "share_dirs", "watch"]
