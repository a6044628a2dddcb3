// Files the end-to-end tests lay out before the program starts, and the fake game server next to the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { waitMs } from './poll.mjs';

// The files whose servers the program starts, each with a block of ports of its own, so that the files of one run
// (node --test runs them side by side) never share a port.
const portFiles = ['app_update', 'dashboard', 'exit', 'exit_backup_abandoned', 'exit_backup_wait', 'exit_session_end', 'foreign_server', 'frame', 'instances', 'network', 'players', 'reattach', 'server_page', 'settings_editor', 'window_access'];
export const portsPerFile = 32;

// The first of the `portsPerFile` ports the test file `file` gives its servers. They lie below the kernel's range
// of ephemeral ports: a port in it may be taken at any moment by a socket the kernel numbers itself (a connection
// anywhere on this machine, a server on port 0), and a loaded machine makes that likely. The runner's pid places
// the run, so that runs side by side (another checkout's) most likely use other ports.
export function portBase(file) {
  const slot = portFiles.indexOf(file);
  assert.ok(slot >= 0, `${file} has no block of ports in files.mjs`);
  const ephemeral = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  const first = 10000;
  const runPorts = portFiles.length * portsPerFile;
  const places = Math.floor((ephemeral - first) / runPorts);
  assert.ok(places > 0, `the ephemeral ports start at ${ephemeral}, leaving no room below for the servers' ports`);
  return first + (process.ppid % places) * runPorts + slot * portsPerFile;
}

// Writes `text` at `path`, making its folders first.
export function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// The fake game server of the build `program` belongs to, unless FAKE_PALSERVER_BIN names another.
export function fakeServerOf(program) {
  return process.env.FAKE_PALSERVER_BIN ?? (program && join(dirname(program), '..', 'tools', 'fake-palserver', 'fake-palserver'));
}

// The fake SteamCMD of the build `program` belongs to, unless FAKE_STEAMCMD_BIN names another.
export function fakeSteamcmdOf(program) {
  return process.env.FAKE_STEAMCMD_BIN ?? (program && join(dirname(program), '..', 'tools', 'fake-steamcmd', 'fake-steamcmd'));
}

const steamcmdMarkerText = 'Hostwarden wrote this file when it installed SteamCMD into this folder. It is how Hostwarden tells its own '
  + 'SteamCMD folder from anything else with the same name. Deleting it makes Hostwarden download SteamCMD again.\n';

// SteamCMD as the program installs it into the data folder `data`, with the fake `fakeSteamcmd` in place of the
// real one, and its settings file when `settings` (its lines) is given.
export function placeFakeSteamcmd(data, fakeSteamcmd, settings) {
  const steamcmd = join(data, 'steamcmd');
  mkdirSync(join(steamcmd, 'linux32'), { recursive: true });
  copyFileSync(fakeSteamcmd, join(steamcmd, 'linux32', 'steamcmd'));
  chmodSync(join(steamcmd, 'linux32', 'steamcmd'), 0o755);
  writeFileSync(join(steamcmd, 'steamcmd.sh'), '#!/bin/sh\nexec "$(dirname "$0")/linux32/steamcmd" "$@"\n', { mode: 0o755 });
  writeFileSync(join(steamcmd, '.hostwarden-steamcmd'), steamcmdMarkerText);
  if (settings !== undefined) writeFileSync(join(steamcmd, 'fake-steamcmd.cfg'), settings);
}

// Lays out a server install under `install` as SteamCMD leaves one (app manifest at build 100) with a copy of the
// fake game server as its executable, its faults file, and settings with the admin password and REST port.
// NB: a copy, not a link: the process image must be the server's own file inside the install, as the ownership
// proof and the reattach at the next launch require.
export function layOutInstalledServer(install, { fakeServer, password, restPort, faults = '' }) {
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  const bin = join(install, 'Pal', 'Binaries', 'Linux');
  mkdirSync(bin, { recursive: true });
  copyFileSync(fakeServer, join(bin, 'PalServer-Linux-Shipping'));
  chmodSync(join(bin, 'PalServer-Linux-Shipping'), 0o755);
  write(join(bin, 'fake-palserver.ini'), faults);
  write(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'),
    `[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword="${password}",RESTAPIEnabled=True,RESTAPIPort=${restPort})\n`);
}

// Starts the server installed under `install` as Hostwarden would and waits until it serves its world. Answers
// its console output so far and a stop() that ends it and waits for it.
export async function bootInstalledServer(install) {
  const server = spawn(join(install, 'Pal', 'Binaries', 'Linux', 'PalServer-Linux-Shipping'), ['-port=0', '-queryport=0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const stop = async () => {
    server.removeAllListeners('exit');
    if (server.exitCode !== null || server.signalCode !== null) return;
    const ended = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await ended;
  };
  let log = '';
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the server did not boot within ${waitMs} ms: ${log}`)), waitMs);
      server.stdout.on('data', (chunk) => {
        log += chunk;
        if (/World \S+, server name/.test(log)) {
          clearTimeout(timer);
          resolve();
        }
      });
      server.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the server ended with ${code}: ${log}`));
      });
    });
  } catch (error) {
    await stop();
    throw error;
  }
  return { log, stop };
}
