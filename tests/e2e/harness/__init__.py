"""The end-to-end test harness.

A private system bus (bus), a fake BlueZ (bluez: python-dbusmock with fake_bluez.py), the
OBEX server's own bus and a fake OBEX server on it (obex: fake_obex.py), the service binary run
inside a private mount namespace (service), and a client that plays the embosser's user
interface (ui). Everything waits on the GLib main loop with a deadline
(common); nothing sleeps. The names on the bus come from the service's own source
(busnames.py, beside this package).
Everything is also reachable from the package itself, as harness.Service and so on.
"""

from .common import *  # noqa: F401,F403
from busnames import *  # noqa: F401,F403
from .bus import *  # noqa: F401,F403
from .bluez import *  # noqa: F401,F403
from .obex import *  # noqa: F401,F403
from .service import *  # noqa: F401,F403
from .ui import *  # noqa: F401,F403
