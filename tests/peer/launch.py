"""Starts node.py on loopback for tests of the real binary and reads its record.

    node = LoopbackNode(folder, {"steps": [...]})
    url = node.url          # ws://127.0.0.1:PORT/server/great/con
    node.records("frame")   # the recorded events of one kind
    node.stop()
"""
import json
import os
import subprocess

NODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node.py")


class LoopbackNode:
    def __init__(self, folder, script):
        self.record = os.path.join(folder, "node-record.jsonl")
        script_file = os.path.join(folder, "node-script.json")
        with open(script_file, "w", encoding="utf-8") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", NODE, "serve", "--script", script_file,
                                      "--record", self.record],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["port"]:
            self.stop()
            raise RuntimeError(f"the node did not start: {first}")
        self.url = f"ws://127.0.0.1:{first[1]}/server/great/con"

    def records(self, event=None):
        try:
            with open(self.record, encoding="utf-8") as f:
                found = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [r for r in found if event is None or r["event"] == event]

    def close_codes(self):
        """The status codes of the close frames the client sent."""
        return [int(r["payload"][:4], 16) for r in self.records("frame") if r["opcode"] == 8 and r["payload"]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
