#!/usr/bin/env python3
"""Start-up benchmark: the time from exec to the first page served, in headless mode, over repeated runs.

    scripts/bench-startup.py [program] [runs]     (default build/debug/app/hostwarden, 20 runs)

Each run starts the program with a fresh data folder, reads the one-time URL from its output, fetches it (the
key trade and the boot page) and stops the program with SIGTERM."""
import http.client, os, re, signal, statistics, subprocess, sys, tempfile, time

program = sys.argv[1] if len(sys.argv) > 1 else 'build/debug/app/hostwarden'
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
pattern = re.compile(rb'http://127\.0\.0\.1:(\d+)/#key=([0-9a-f]{64})')

def one_run():
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_DATA_HOME=home, DISPLAY='', WAYLAND_DISPLAY='')
        start = time.perf_counter()
        child = subprocess.Popen([program, '--headless'], stdout=subprocess.PIPE, env=env)
        try:
            output = b''
            while not (match := pattern.search(output)):
                chunk = child.stdout.readline()
                if not chunk:
                    raise RuntimeError('the program ended without printing its URL')
                output += chunk
            port, key = int(match.group(1)), match.group(2).decode()
            connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
            connection.request('POST', '/ipc/session', headers={'X-Hostwarden-Key': key})
            exchange = connection.getresponse()
            exchange.read()
            if exchange.status != 200:
                raise RuntimeError(f'the key trade answered {exchange.status}')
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
