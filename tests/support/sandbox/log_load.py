"""The log tests' parts: a slow reader of the agent's standard output, keep-alive clients whose
requests each leave a detailed-log block, and the check that every block and line came out whole.

  log_load.py reader FIFO OUT BYTES PAUSE [FAST_FLAG]
      copies FIFO to OUT, BYTES per read with PAUSE seconds after each, until end of file; as
      fast as it can once the file FAST_FLAG exists
  log_load.py clients PORT HOST CERT CLIENTS REQUESTS SECONDS
      CLIENTS TLS connections kept alive, each sending up to REQUESTS GET /version within
      SECONDS, half of them with a 6,000-byte Accept; prints how many each got answered 200
  log_load.py check OUT CLIENTS ANSWERED...
      every detailed-log block whole, no line broken, and every answered request's block either
      written or counted in a drop line; prints a summary
"""
import http.client
import os
import re
import socket
import ssl
import sys
import threading
import time


def reader(fifo, out_path, size, pause, fast_flag=None, stop_flag=None):
    """Copies the fifo to out_path, `size` bytes a read, `pause` seconds after each, none while
    fast_flag exists; reads nothing while stop_flag exists. (A flag file, not SIGSTOP: a stopped
    process in a process group that becomes orphaned is sent SIGHUP, which ends it.)"""
    src = os.open(fifo, os.O_RDONLY)
    with open(out_path, "ab", buffering=0) as out:
        while True:
            while stop_flag is not None and os.path.exists(stop_flag):
                time.sleep(0.01)
            data = os.read(src, size)
            if not data:
                break
            out.write(data)
            if fast_flag is None or not os.path.exists(fast_flag):
                time.sleep(pause)


def accept(i):
    """Client i's Accept: the even ones 6,000 bytes, past what one write to a pipe keeps whole."""
    short = "application/json;client=%02d" % i
    return short + ";pad=" + "x" * (6000 - len(short) - 5) if i % 2 == 0 else short


def clients(port, host, cert, count, requests, seconds):
    deadline = time.monotonic() + seconds
    ctx = ssl.create_default_context(cafile=cert)

    class Connection(http.client.HTTPSConnection):
        """Reaches the agent on the loopback interface under the name in its certificate."""

        def connect(self):
            sock = socket.create_connection(("127.0.0.1", port), 20)
            self.sock = ctx.wrap_socket(sock, server_hostname=host)

    ok = [0] * count
    errors = []

    def client(i):
        try:
            conn = Connection(host, port, timeout=20)
            for _ in range(requests):
                if time.monotonic() > deadline:
                    return
                try:
                    conn.request("GET", "/version", headers={"Accept": accept(i)})
                    r = conn.getresponse()
                    r.read()
                    ok[i] += r.status == 200
                except (OSError, http.client.HTTPException):
                    conn.close()  # the next request connects again
        except Exception as e:  # a client that breaks fails the test
            errors.append(repr(e))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join(str(n) for n in ok))
    if errors:
        print("client failed: %s" % errors[0], file=sys.stderr)
        sys.exit(1)


DROP_LINE = re.compile(
    r" \[Warn\] Dropped (\d+) log texts that standard output did not take in time ")
STAMP = re.compile(r"\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}")


def check(out_path, count, answered):
    lines = open(out_path, "rb").read().decode("utf-8", "replace").split("\n")
    known = {accept(i): i for i in range(count)}
    # A detailed-log block: the request line, its query, Accept, the body's size, the status.
    head = re.compile(r"\x1b\[1m[A-Z]+ \S*\x1b\[0m$")
    status = re.compile(r"  Status: \x1b\[3\dm\d{3} [^\x1b]*\x1b\[0m \d+\.\d{6}s$")
    blocks = [0] * count
    broken = []
    dropped = 0
    j = 0
    while j < len(lines):
        line = lines[j]
        if head.match(line):
            k = j + 1
            if k < len(lines) and lines[k].startswith("  Params: ["):
                k += 1
            accept_line = lines[k] if k < len(lines) else ""
            k += 1
            if k < len(lines) and lines[k].startswith("  Request Body: "):
                k += 1
            if accept_line.startswith("  Accept: ") and k < len(lines) and status.match(lines[k]):
                value = accept_line[len("  Accept: "):]
                if value in known and line == "\x1b[1mGET /version\x1b[0m":
                    blocks[known[value]] += 1
                    j = k + 1
                    continue
                if "client=" not in value:  # the other requests' blocks
                    j = k + 1
                    continue
        counted = DROP_LINE.search(line)
        if counted and STAMP.match(line):
            dropped += int(counted.group(1))
            j += 1
            continue
        # Outside a whole block: a line of its own kind, with nothing of a request inside it and
        # a time stamp only at its start.
        if "client=" in line or "GET /version" in line or "Status:" in line or \
                "Accept:" in line or STAMP.search(line[1:]):
            broken.append(j)
        j += 1
    long_blocks = sum(blocks[i] for i in range(0, count, 2))
    print("%d detailed-log blocks whole (%d long), %d texts dropped and counted, %d broken lines"
          % (sum(blocks), long_blocks, dropped, len(broken)))
    for k in broken[:5]:
        print("broken line %d: %r" % (k, lines[k][:160]), file=sys.stderr)
    # A counted text may also be another line of the agent (a connection's end), so the counts
    # cover the missing blocks at least.
    accounted = all(b <= a for b, a in zip(blocks, answered)) and \
        sum(blocks) + dropped >= sum(answered)
    if not accounted:
        print("blocks %s for answers %s, %d counted" % (blocks, answered, dropped),
              file=sys.stderr)
    sys.exit(1 if broken or not accounted else 0)


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "reader":
        reader(args[0], args[1], int(args[2]), float(args[3]), *args[4:6])
    elif what == "clients":
        clients(int(args[0]), args[1], args[2], int(args[3]), int(args[4]), float(args[5]))
    elif what == "check":
        check(args[0], int(args[1]), [int(n) for n in args[2:]])
    else:
        sys.exit("unknown command " + what)
