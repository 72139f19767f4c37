"""Drives `evse-sim live --pty` through its pseudo-terminal with real serial clients, as a service
technician's terminal program would: commands and answers, the pace of the answers, the terminal a
new client finds, a client at the wrong bit rate, and a station that waits for its first client."""
import os
import statistics
import subprocess
import sys
import termios
import time

import serial  # python3-serial

SIM = sys.argv[1]
LEVELS = b"Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n"
CHARACTER_MS = 10 / 9600 * 1000


class Live:
    """One `evse-sim live --pty` run; its standard input takes live commands."""

    def __init__(self, *options):
        self.process = subprocess.Popen([SIM, "live", "--pty", *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().strip()
        assert first.startswith("serial port: "), first
        self.path = first[len("serial port: "):]

    def open(self, baudrate=9600, timeout=2):
        return serial.Serial(self.path, baudrate=baudrate, timeout=timeout)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self):
        """Ends the run and returns its event log."""
        self.command("end")
        log = self.process.communicate(timeout=20)[0]
        assert self.process.returncode == 0, self.process.returncode
        return log

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def enrols_a_tag_and_takes_send_with_a_hash_inside_quotes():
    live = Live()
    try:
        port = live.open()
        assert port.read_until(b"\r\n") == b"device ON\r\n"
        port.write(b"*2ABCDEF123456#")
        answer = port.read_until(b"\r\n")
        assert answer == b"Added RFID GUN1: ABCDEF123456 \r\n", answer
        live.command('send "*0#"   # a comment after the string')
        answer = port.read_until(b"\r\n")
        assert answer == b"config mode enabled\r\n", answer
        port.close()
        live.finish()
    finally:
        live.kill()


def answer_arrivals(port):
    """Asks for the levels; returns the answer and the instant each of its bytes arrived."""
    port.write(b"*72#")
    arrivals, data = [], b""
    while len(data) < len(LEVELS):
        byte = port.read(1)
        assert byte, data
        arrivals.append(time.monotonic())
        data += byte
    return data, arrivals


def paced(arrivals):
    """One byte per character time, not a burst per wake-up of the simulator."""
    gaps = [(b - a) * 1000 for a, b in zip(arrivals, arrivals[1:])]
    span = (arrivals[-1] - arrivals[0]) * 1000
    return span >= 0.8 * len(gaps) * CHARACTER_MS and statistics.median(gaps) >= 0.6 * CHARACTER_MS


def never_closer_than_half_a_character(arrivals):
    """A byte written late is followed a whole character time later, not when the next was due;
    half a character leaves room for this reader's own delays."""
    return all((b - a) * 1000 >= 0.5 * CHARACTER_MS for a, b in zip(arrivals, arrivals[1:]))


def answers_leave_at_the_lines_rate():
    live = Live()
    try:
        port = live.open()
        assert port.read_until(b"\r\n") == b"device ON\r\n"
        # A machine busy with other work can hold either program up for milliseconds; one answer
        # in five arriving at the line's pace shows the pacing.
        seen = []
        for _ in range(5):
            data, arrivals = answer_arrivals(port)
            assert data == LEVELS, data
            seen.append([round((b - a) * 1000, 2) for a, b in zip(arrivals, arrivals[1:])])
            if paced(arrivals) and never_closer_than_half_a_character(arrivals):
                break
            time.sleep(0.1)
        else:
            raise AssertionError(f"gaps between bytes in ms: {seen}")
        port.close()
        live.finish()
    finally:
        live.kill()


def next_client_finds_a_clean_raw_terminal():
    live = Live()
    try:
        port = live.open()
        assert port.read_until(b"\r\n") == b"device ON\r\n"
        # The first client leaves echo and line editing on, at another rate.
        settings = termios.tcgetattr(port.fd)
        settings[3] |= termios.ECHO | termios.ICANON
        settings[4] = settings[5] = termios.B19200
        termios.tcsetattr(port.fd, termios.TCSANOW, settings)
        port.close()
        time.sleep(0.2)

        # A client that opens the port without setting it up, as `cat` would.
        fd = os.open(live.path, os.O_RDWR | os.O_NOCTTY)
        try:
            iflag, _, _, lflag, ispeed, ospeed, _ = termios.tcgetattr(fd)
            assert lflag & (termios.ECHO | termios.ICANON) == 0, lflag
            assert iflag & (termios.ICRNL | termios.IXON) == 0, iflag
            assert ispeed == ospeed == termios.B9600, (ispeed, ospeed)
            os.write(fd, b"*72#")
            answer = b""
            deadline = time.monotonic() + 2
            while not answer.endswith(b"\r\n") and time.monotonic() < deadline:
                answer += os.read(fd, 100)
            assert answer == LEVELS, answer
        finally:
            os.close(fd)
        time.sleep(0.2)
        # Its answer was not fed back to the station: nothing else was received.
        log = live.finish()
        received = [line for line in log.splitlines() if " serial rx " in line]
        assert len(received) == 1, received
    finally:
        live.kill()


def client_at_another_rate_reads_garbled_bytes_and_the_log_says_so():
    live = Live()
    try:
        port = live.open(baudrate=19200, timeout=0.5)
        time.sleep(0.2)
        live.command('send "*72#"')  # straight to the station, which answers on the line
        garbled = port.read(200)
        assert garbled and garbled != LEVELS, garbled
        port.write(b"*0#")
        assert port.read(100) == b""  # no answer to what the station could not read

        port.baudrate = 9600
        answer = b""
        for _ in range(2):  # the garbled bytes may have left a frame open
            port.write(b"*72#")
            answer = port.read_until(b"\r\n")
            if answer:
                break
        assert answer == LEVELS, answer
        port.close()
        log = live.finish()
        assert "19200 baud, the line runs at 9600 baud" in log, log
        assert "from the 19200-baud client" in log, log
        assert "client set the port to 9600 baud" in log, log
    finally:
        live.kill()


def parity_marks(data):
    """Reads a PARMRK stream: 0xFF 0xFF is a 0xFF received whole, 0xFF 0x00 c a byte c with an
    error; returns the bytes with each erroneous one as 0x00, and the number of errors."""
    out, errors, i = b"", 0, 0
    while i < len(data):
        if data[i] != 0xFF:
            out += data[i:i + 1]
            i += 1
        elif data[i + 1:i + 2] == b"\xff":
            out += b"\xff"
            i += 2
        else:
            assert data[i + 1:i + 2] == b"\x00" and i + 2 < len(data), data[i:i + 3]
            out += b"\x00"
            errors += 1
            i += 3
    return out, errors


def framing_errors_read_as_the_clients_flags_say():
    """A 19200-baud client reads the station's 9600-baud answer with framing errors: as 0x00 with
    INPCK, and with PARMRK as 0xFF 0x00 and the byte, exactly once each."""
    live = Live()
    try:
        port = live.open(baudrate=19200, timeout=0.5)
        reads = {}
        for name, flags in (("inpck", termios.INPCK), ("parmrk", termios.INPCK | termios.PARMRK)):
            settings = termios.tcgetattr(port.fd)
            settings[0] = (settings[0] & ~(termios.IGNPAR | termios.PARMRK | termios.ISTRIP)) | flags
            termios.tcsetattr(port.fd, termios.TCSANOW, settings)
            time.sleep(0.2)
            port.reset_input_buffer()
            live.command('send "*72#"')  # the station answers on the line, read garbled
            data = b""
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:  # until the line has been quiet for 0.5 s
                more = port.read(400)
                data += more
                if data and not more:
                    break
            reads[name] = data
        plain, marked = reads["inpck"], reads["parmrk"]
        assert plain and b"\x00" in plain, plain
        unmarked, errors = parity_marks(marked)
        assert errors > 0, (plain, marked)
        assert unmarked == plain, (plain, marked)
        port.close()
        live.finish()
    finally:
        live.kill()


def waits_for_its_first_client_to_power_on():
    live = Live("--wait-client", "--speed", "4")
    try:
        time.sleep(2.5)  # 10 s of simulated time: a station powered at the start would be past its
        #                  boot window and its banner lost
        port = live.open()
        assert port.read_until(b"\r\n") == b"device ON\r\n"
        time.sleep(0.5)
        port.write(b"*0#")
        answer = port.read_until(b"\r\n")
        assert answer == b"config mode enabled\r\n", answer
        port.close()
        log = live.finish().splitlines()
        opened = next(i for i, line in enumerate(log) if "client opened the port" in line)
        powered = next(i for i, line in enumerate(log) if line.endswith(" power on"))
        assert float(log[powered].split()[0]) >= 9.0, log[powered]
        assert powered > opened, log
    finally:
        live.kill()


CASES = [
    enrols_a_tag_and_takes_send_with_a_hash_inside_quotes,
    answers_leave_at_the_lines_rate,
    next_client_finds_a_clean_raw_terminal,
    client_at_another_rate_reads_garbled_bytes_and_the_log_says_so,
    framing_errors_read_as_the_clients_flags_say,
    waits_for_its_first_client_to_power_on,
]

passed = failed = 0
for case in CASES:
    try:
        case()
        passed += 1
    except Exception as error:  # pylint: disable=broad-except
        failed += 1
        print(f"FAILED {case.__name__}: {error!r}")
print(f"live pty: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
