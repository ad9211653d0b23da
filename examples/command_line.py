"""What the example scripts share as commands: a wrong argument, a reader that stops early and
Ctrl-C each end in one line (or none) rather than a usage text or a traceback.

Each script imports this module from its own folder, which the interpreter puts first on the
module path when it runs the script, from whatever folder it is started in. It imports it before
anything else: Ctrl-C while the rest loads (most of a short run) ends in one line too.
"""

import argparse
import os
import signal
import sys


def interrupted():
    print(f"{os.path.basename(sys.argv[0])}: interrupted", file=sys.stderr)
    return 128 + signal.SIGINT


def _interrupted_while_loading(signum, frame):
    # Nothing to clean up yet: the script ends where it is, without a traceback.
    raise SystemExit(interrupted())


signal.signal(signal.SIGINT, _interrupted_while_loading)


class Parser(argparse.ArgumentParser):
    """The script's docstring as its help; refusals in one line on stderr."""

    def __init__(self, doc):
        super().__init__(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)

    def error(self, message):
        """A wrong argument in one line, not the usage too."""
        self.exit(2, f"{self.prog}: {message} (see --help)\n")

    def refuse(self, message, status=2):
        self.exit(status, f"{self.prog}: {message}\n")


def run(main):
    """Exits with the status of main(the arguments). A reader that stops early (`| head -1`) ends
    it quietly with status 141, and Ctrl-C in one line with status 130, as a shell reports a
    command that SIGPIPE or SIGINT ends; the `with` blocks left on the way (a temporary folder)
    have done their cleanup by then."""
    # From here Ctrl-C unwinds the run, so that its `with` blocks clean up.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except BrokenPipeError:
        # stdout goes nowhere from here, so that its last flush at exit fails no more.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        status = interrupted()
    sys.exit(status)
