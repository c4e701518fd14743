"""Every process the benchmark starts, ended by PID: at the end of its setup, and all that
are left on the way out, whichever way that is."""
import contextlib
import signal
import subprocess
import time


class Processes:
    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        # A session of its own: Ctrl+C on the terminal reaches only the benchmark, which then
        # stops its processes in order (the client before its node).
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    @contextlib.contextmanager
    def running(self, args, **kw):
        proc = self.start(args, **kw)
        try:
            yield proc
        finally:
            self.stop(proc)

    def stop(self, *procs, timeout=5):
        """Asks the processes to end, all at once, and kills those still there after timeout seconds."""
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + timeout
        for proc in procs:
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
            if proc in self.procs:
                self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc)
