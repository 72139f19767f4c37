"""Drives `evse-sim live --pty` through its pseudo-terminal with a real serial client: enrols a
tag within the boot window and reads the station's answer."""
import subprocess
import sys

import serial  # python3-serial

sim = sys.argv[1]
process = subprocess.Popen([sim, "live", "--pty", "--speed", "1"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
try:
    first = process.stdout.readline().strip()
    assert first.startswith("serial port: "), first
    port = serial.Serial(first[len("serial port: "):], baudrate=9600, timeout=5)
    banner = port.read_until(b"\r\n")
    assert banner == b"device ON\r\n", banner
    port.write(b"*2ABCDEF123456#")
    answer = port.read_until(b"\r\n")
    assert answer == b"Added RFID GUN1: ABCDEF123456 \r\n", answer
    process.stdin.write("end\n")
    process.stdin.flush()
    assert process.wait(timeout=10) == 0
    print("live pty: 1 passed, 0 failed")
finally:
    if process.poll() is None:
        process.kill()
