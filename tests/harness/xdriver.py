"""Real X input and X windows, through xdotool, and screenshots through
ImageMagick's import: the keys a user presses reach velkin the way they would
on a desktop, through the X server that Wine draws on.

    x = XDriver(sb.wine_env)              # any env with DISPLAY
    window = x.wait_window("velkin", 30)
    x.key("alt+slash", window)
    about = x.wait_window("About", 8)
    x.screenshot(window, "velkin.png")

Titles are matched whole (xdotool takes a regular expression: ^title$).
"""

import subprocess
from .wait import until

# What xdotool's POSIX regular expressions give a meaning to.
_SPECIAL = set(".[]()*+?{}|^$\\")


def exact(title):
    """A regular expression for xdotool matching exactly this title."""
    return "^%s$" % "".join("\\" + c if c in _SPECIAL else c for c in title)


class XDriver:
    def __init__(self, env):
        if not env.get("DISPLAY"):
            raise ValueError("no DISPLAY in the environment given")
        self.env = dict(env)

    def xdotool(self, *args, timeout=30):
        """Runs xdotool; (exit code, the words it printed)."""
        result = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=timeout)
        return result.returncode, result.stdout.split()

    def windows(self, title, visible=True):
        """The X windows whose title is exactly `title`."""
        args = ["search"] + (["--onlyvisible"] if visible else []) + \
            ["--name", exact(title)]
        _, ids = self.xdotool(*args, timeout=10)
        return ids

    def wait_window(self, title, timeout, visible=False, interval=0.02):
        """The first X window titled `title`, waited for up to `timeout`
        seconds; None when none came."""
        ids = until(lambda: self.windows(title, visible), timeout, interval)
        return ids[0] if ids else None

    def wait_gone(self, title, timeout, interval=0.02):
        """Waits up to `timeout` seconds until no X window is titled `title`;
        whether none is."""
        return until(lambda: not self.windows(title, visible=False), timeout, interval)

    def focus(self, window):
        """Gives the window the keyboard focus and waits until it has it."""
        return self.xdotool("windowfocus", "--sync", window)[0]

    def key(self, keys, window=None):
        """Presses keys (xdotool's names, e.g. "alt+slash", "Escape") as the
        X server's own input (XTEST) to the focused window, after focusing
        `window` when given; xdotool's exit code.

        Not `xdotool key --window`: that sends each press and release to the
        window itself (XSendEvent), and with unmanaged windows a box that the
        press closes is gone within ~10 ms, before its release: xdotool then
        fails (BadWindow) and Wine keeps the key down, so that the next box
        ignores the next press of it."""
        if window is not None:
            code = self.focus(window)
            if code != 0:
                return code
        return self.xdotool("key", keys)[0]

    def click(self, x, y, button=1):
        """Moves the pointer to screen position (x, y) and clicks."""
        return self.xdotool("mousemove", "--sync", x, y, "click", button)[0]

    def move(self, x, y):
        """Moves the pointer to screen position (x, y) and waits until it is
        there."""
        return self.xdotool("mousemove", "--sync", x, y)[0]

    def button_down(self, button=1):
        """Presses a mouse button where the pointer is, and holds it."""
        return self.xdotool("mousedown", button)[0]

    def button_up(self, button=1):
        """Lets go of a mouse button."""
        return self.xdotool("mouseup", button)[0]

    def screenshot(self, window, path, timeout=30):
        """The window's pixels as a PNG file (ImageMagick's import); True
        when the file was written."""
        result = subprocess.run(["import", "-window", str(window), path], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=timeout)
        return result.returncode == 0
