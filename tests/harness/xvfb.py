"""X displays for Wine: a local X server named by DISPLAY, or an Xvfb of our
own on a display number nobody uses."""

import os
import re
import select
import subprocess
import time

from .processes import stop

SCREEN = "1024x768x24"


def local_display(display):
    """True when DISPLAY names a local X server whose socket file exists
    (a process in another network namespace reaches it through that file)."""
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display or "")
    return bool(match) and os.path.exists("/tmp/.X11-unix/X%s" % match.group(1))


def start_xvfb(log=None, timeout=30):
    """An Xvfb on a display number nobody uses (Xvfb picks it and tells us
    through -displayfd); (Popen, ":N")."""
    read_end, write_end = os.pipe()
    try:
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                              "-nolisten", "tcp"], pass_fds=(write_end,),
                             stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT,
                             start_new_session=True)
        os.close(write_end)
        write_end = None
        text = b""
        deadline = time.monotonic() + timeout
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            text += chunk
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    if not text.strip().isdigit():
        stop(p)
        raise RuntimeError("Xvfb gave no display within %d s (exit %s)" % (timeout, p.poll()))
    return p, ":%d" % int(text)
