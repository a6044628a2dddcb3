"""Shared by the benchmark scripts: the program started headless with a fresh data folder, and its launch key
traded for a session."""
import http.client, json, os, re, subprocess

LAUNCH_ADDRESS = re.compile(rb'http://127\.0\.0\.1:(\d+)/#key=([0-9a-f]{64})')


def start_headless(program, data_home):
    """Starts the program; answers the child, the bridge's port and the one-time key it printed."""
    env = dict(os.environ, XDG_DATA_HOME=data_home, DISPLAY='', WAYLAND_DISPLAY='')
    child = subprocess.Popen([program, '--headless'], stdout=subprocess.PIPE, env=env)
    output = b''
    while not (match := LAUNCH_ADDRESS.search(output)):
        chunk = child.stdout.readline()
        if not chunk:
            child.kill()
            raise RuntimeError('the program ended without printing its URL')
        output += chunk
    return child, int(match.group(1)), match.group(2).decode()


def trade_key(connection, key):
    """Trades the launch key for a session token over an open connection to the bridge."""
    connection.request('POST', '/ipc/session', headers={'X-Hostwarden-Key': key})
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200:
        raise RuntimeError(f'the key trade answered {answer.status}')
    return json.loads(body)['token']
