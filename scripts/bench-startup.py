#!/usr/bin/env python3
"""Start-up benchmark: the time from exec to the first page served, in headless mode, over repeated runs, side by
side with `python3 -m http.server` started the same way.

    scripts/bench-startup.py [program ...] [runs]     (default build/release/app/hostwarden, 20 runs)

Each run starts each program with a fresh data folder, reads the one-time URL from its output, fetches it (the
key trade and the boot page) and stops the program with SIGTERM; then `python3 -m http.server` in a fresh folder,
on a port of its choosing read from its output, and the folder's listing fetched. The programs and the server
take turns within each run, so a change of the machine's load falls on all of them alike. Several programs
(a build before and after a change) are measured in the same turns."""
import http.client, os, re, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_program import start_headless, trade_key

arguments = sys.argv[1:]
runs = int(arguments.pop()) if arguments and arguments[-1].isdigit() else 20
programs = arguments or ['build/release/app/hostwarden']
SERVING = re.compile(rb'port (\d+)')


def program_run(program):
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


def python_run():
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        # -u: its "Serving HTTP on … port N" line is printed at once, as the program's address is.
        child = subprocess.Popen([sys.executable, '-u', '-m', 'http.server', '0', '--bind', '127.0.0.1'], cwd=folder,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            line = child.stdout.readline()
            if not (match := SERVING.search(line)):
                raise RuntimeError('python3 -m http.server printed no port')
            connection = http.client.HTTPConnection('127.0.0.1', int(match.group(1)), timeout=10)
            connection.request('GET', '/')
            page = connection.getresponse()
            page.read()
            elapsed = time.perf_counter() - start
            if page.status != 200:
                raise RuntimeError(f'python3 -m http.server answered {page.status}')
            return elapsed * 1000
        finally:
            child.send_signal(signal.SIGTERM)
            child.wait(timeout=10)


times = {program: [] for program in programs}
baseline = []
for _ in range(runs):
    for program in programs:
        times[program].append(program_run(program))
    baseline.append(python_run())

python_median = statistics.median(baseline)
print(f'load at the end of the runs: {" ".join(open("/proc/loadavg").read().split()[:3])}')
for program, samples in times.items():
    median = statistics.median(samples)
    print(f'{runs} runs of {program}: median {median:.1f} ms, min {min(samples):.1f} ms, max {max(samples):.1f} ms '
          f'(exec to the first page served), {median / python_median:.2f}x python3 -m http.server')
print(f'{runs} runs of python3 -m http.server: median {python_median:.1f} ms, min {min(baseline):.1f} ms, '
      f'max {max(baseline):.1f} ms (exec to the first page served)')
