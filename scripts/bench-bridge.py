#!/usr/bin/env python3
"""Bridge probe: connections without a session cannot buy memory or lock the page out.

    scripts/bench-bridge.py [program] [connections] [calls]   (default build/release/app/hostwarden, 200, 50)

Starts the program headless with a fresh data folder and trades its launch key for a session. Then it opens the
given number of connections without a session, each sending the header of a call that declares a 16,000,000-byte
body followed by 64 KiB of it, and holds them open; then as many again that send a header and never finish it.
While each set is held it reads the program's resident memory (VmRSS, and the peak VmHWM) and times authenticated
calls of app_version, each on a new connection. Prints the
figures; exits non-zero when the resident memory passes 150 MB or the slowest call takes 100 ms or more."""
import http.client, os, signal, socket, statistics, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_program import start_headless, trade_key

program = sys.argv[1] if len(sys.argv) > 1 else 'build/release/app/hostwarden'
held_count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
calls = int(sys.argv[3]) if len(sys.argv) > 3 else 50


def memory_mb(pid, field):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_call(port, token):
    start = time.perf_counter()
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    connection.request('POST', '/ipc/app_version', body='{}', headers={'X-Hostwarden-Token': token, 'Content-Type': 'application/json'})
    answer = connection.getresponse()
    answer.read()
    connection.close()
    if answer.status != 200:
        raise RuntimeError(f'app_version answered {answer.status}')
    return (time.perf_counter() - start) * 1000


def main():
    with tempfile.TemporaryDirectory() as home:
        child, port, key = start_headless(program, home)
        held = []
        try:
            connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
            token = trade_key(connection, key)
            connection.close()

            timed_call(port, token)  # The first call pays for the dispatcher's start.
            idle_rss = memory_mb(child.pid, 'VmRSS')
            worst = 0.0
            for kind, tail in (('a declared 16 MB body', b'\r\n' + b'x' * (64 * 1024)), ('an unfinished header', b'')):
                header = (f'POST /ipc/app_version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n'
                          'Content-Type: application/json\r\nContent-Length: 16000000\r\n').encode()
                for _ in range(held_count):
                    probe = socket.create_connection(('127.0.0.1', port))
                    probe.setblocking(False)
                    try:
                        probe.send(header + tail)
                    except BlockingIOError:
                        pass
                    held.append(probe)
                time.sleep(1.0)  # Lets the program take every connection in before it is measured.
                closed = 0
                for probe in held:
                    try:
                        probe.recv(65536)  # An answer, or the end of the stream: the program let it go.
                        closed += 1
                    except BlockingIOError:
                        pass  # Still held open by the program.
                    except ConnectionError:
                        closed += 1
                latencies = [timed_call(port, token) for _ in range(calls)]
                rss = memory_mb(child.pid, 'VmRSS')
                peak = memory_mb(child.pid, 'VmHWM')
                worst = max(worst, max(latencies))
                print(f'{held_count} connections without a session, {kind}: {closed} answered or closed by the program')
                print(f'  resident memory: idle {idle_rss:.1f} MB, while held {rss:.1f} MB, peak {peak:.1f} MB')
                print(f'  authenticated app_version, new connection each: median {statistics.median(latencies):.2f} ms, '
                      f'max {max(latencies):.2f} ms over {calls} calls')
                for probe in held:
                    probe.close()
                held.clear()
            return 0 if peak < 150 and worst < 100 else 1
        finally:
            for probe in held:
                probe.close()
            child.send_signal(signal.SIGTERM)
            child.wait(timeout=30)


if __name__ == '__main__':
    sys.exit(main())
