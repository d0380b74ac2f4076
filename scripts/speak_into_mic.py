#!/usr/bin/env python3
"""Says TEXT into the desktop session's pipe microphone (scripts/with-desktop.sh), in real time
and over and over, until it is stopped: espeak-ng's speech as 16 kHz mono 16-bit samples, in
100 ms blocks, the pace a real microphone delivers them.

    python3 scripts/speak_into_mic.py TEXT FIFO
"""
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def speech_samples(text: str) -> bytes:
    with tempfile.TemporaryDirectory() as scratch:
        wav = Path(scratch) / "speech.wav"
        subprocess.run(["espeak-ng", "-w", str(wav), text], check=True, stderr=subprocess.DEVNULL)
        return subprocess.run(
            ["sox", str(wav), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"],
            check=True, stdout=subprocess.PIPE).stdout


def main() -> None:
    text, fifo_path = sys.argv[1], sys.argv[2]
    speech = speech_samples(text)
    block = 3200  # 100 ms
    with open(fifo_path, "wb", buffering=0) as fifo:
        start, sent = time.monotonic(), 0
        while True:
            for i in range(0, len(speech), block):
                fifo.write(speech[i:i + block])
                sent += 1
                time.sleep(max(0, start + sent * 0.1 - time.monotonic()))


if __name__ == "__main__":
    main()
