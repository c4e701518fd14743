"""Failures that cost one measurement or one setup but not the run: each is recorded and
printed, and the run goes on with the next."""
import contextlib
import subprocess


class SetupFailed(Exception):
    pass


class MeasureFailed(Exception):
    pass


EXPECTED = (SetupFailed, MeasureFailed, subprocess.SubprocessError, OSError)


def describe(error):
    text = str(error)
    if isinstance(error, subprocess.CalledProcessError) and error.stderr:
        text += f": {error.stderr.strip()[:300]}"
    return text


class Failures:
    def __init__(self):
        self.lines = []

    @contextlib.contextmanager
    def caught(self, what):
        try:
            yield
        except EXPECTED as e:
            self.lines.append(f"{what}: {describe(e)}")
            print(f"  failed: {self.lines[-1]}", flush=True)
