#!/usr/bin/env python3
"""Start-up benchmark: the time from exec to the first page served, in headless mode, over repeated runs.

    scripts/bench-startup.py [program] [runs]     (default build/release/app/hostwarden, 20 runs)

Each run starts the program with a fresh data folder, reads the one-time URL from its output, fetches it (the
key trade and the boot page) and stops the program with SIGTERM."""
import http.client, os, signal, statistics, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_program import start_headless, trade_key

program = sys.argv[1] if len(sys.argv) > 1 else 'build/release/app/hostwarden'
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20

def one_run():
    with tempfile.TemporaryDirectory() as home:
        start = time.perf_counter()
        child, port, key = start_headless(program, home)
        try:
            connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
            trade_key(connection, key)
            connection.request('GET', '/')
            page = connection.getresponse()
            page.read()
            elapsed = time.perf_counter() - start
            if page.status != 200:
                raise RuntimeError(f'the boot page answered {page.status}')
            return elapsed * 1000
        finally:
            child.send_signal(signal.SIGTERM)
            child.wait(timeout=10)

times = [one_run() for _ in range(runs)]
print(f'{runs} runs of {program}: median {statistics.median(times):.1f} ms, '
      f'min {min(times):.1f} ms, max {max(times):.1f} ms (exec to the first page served)')
