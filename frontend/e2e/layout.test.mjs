// End to end: every view and tab of the real program at the window's start size (1200×760), at its minimum size
// (1080×680) and at 1400×900, filled with long names, long paths and many rows. In each, nothing scrolls sideways,
// nothing is cut off at the right edge of the box that clips it, every control lies inside its card and its row,
// no button label wraps, every switch keeps its size, a dialog's text fields share one height, the backups' times
// are whole, and the view's primary actions lie inside the viewport. A screenshot of each is kept.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fakeServerOf, layOutInstalledServer, write } from './files.mjs';
import { acceptEula, launchBrowserOnDisplay, newPage, openTab, startProgram, stopProgram } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const artefacts = process.env.HOSTWARDEN_ARTEFACTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artefacts');
const id = '0190a6e2-7c3d-7b1e-8f00-00000000a1a1';
const worldGuid = '0123456789abcdef0123456789abcdef';
const name = 'Long Weekend Community Server 42';
const slug = 'long-weekend-community-server-42';
const sizes = [{ width: 1200, height: 760 }, { width: 1080, height: 680 }, { width: 1400, height: 900 }];
const cleanups = [];
let home;
let install;
let coopSource;
let page;

const call = (command, args = {}) =>
  page.evaluate(([command, args]) => globalThis.__hostwardenBridge.invoke(command, args).then((value) => ({ value }), (error) => ({ error: String(error) })), [command, args]);

// What in the page is out of place: a scroller that scrolls sideways, an element past the right (or left) edge of
// the nearest box that clips it, a switch squeezed below its width. Each as a line naming the element.
function layoutFaults() {
  return page.evaluate(() => {
    const faults = [];
    const describe = (element) => {
      const text = (element.getAttribute('aria-label') ?? element.textContent ?? '').trim().slice(0, 60);
      return `<${element.tagName.toLowerCase()} class="${element.className?.baseVal ?? element.className}"> "${text}"`;
    };
    const scrollers = [document.scrollingElement, ...document.querySelectorAll('.main-area, [role="dialog"], [role="alertdialog"]')];
    for (const scroller of scrollers)
      if (scroller && scroller.scrollWidth > scroller.clientWidth + 1)
        faults.push(`${describe(scroller)} scrolls sideways: ${scroller.scrollWidth} > ${scroller.clientWidth}`);
    const clipper = (element) => {
      for (let up = element.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX !== 'visible') return { box: up, scrolls: style.overflowX === 'auto' || style.overflowX === 'scroll' };
      }
      return null;
    };
    const roots = document.querySelectorAll('.main-area, [role="dialog"], [role="alertdialog"]');
    for (const root of roots)
      for (const element of root.querySelectorAll('*')) {
        const rect = element.getBoundingClientRect();
        if (rect.width < 1 || rect.height < 1 || getComputedStyle(element).visibility === 'hidden') continue;
        // Hidden helpers (the native input a switch keeps for forms) are neither seen nor reached.
        if (element.closest('[aria-hidden="true"]') && getComputedStyle(element).opacity === '0') continue;
        if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
        const around = clipper(element);
        if (!around) continue;
        const isRoot = around.box === root || around.box.matches('.main-area, [role="dialog"], [role="alertdialog"]');
        // A box made to scroll sideways (a command, a wide log) may hold wider content; the view itself may not.
        if (around.scrolls && !isRoot) continue;
        const box = around.box.getBoundingClientRect();
        const style = getComputedStyle(around.box);
        const right = box.right - parseFloat(style.borderRightWidth);
        const left = box.left + parseFloat(style.borderLeftWidth);
        if (rect.right > right + 1 || rect.left < left - 1)
          faults.push(`${describe(element)} spans ${Math.round(rect.left)}…${Math.round(rect.right)} outside ${describe(around.box)} ${Math.round(left)}…${Math.round(right)}`);
      }
    // A control past the edge of its card or its row: nothing clips it, so it shows hanging out (or over the next
    // control) while the box test above sees nothing.
    const controls = 'button, input:not([type="hidden"]), select, textarea, [role="switch"], [role="radio"], [role="group"], [role="combobox"], a.btn';
    const rows = '.app-setting-row, .server-setting-row, .field, .field-row, .row, tr';
    for (const root of roots)
      for (const control of root.querySelectorAll(controls)) {
        const rect = control.getBoundingClientRect();
        if (rect.width < 1 || rect.height < 1 || getComputedStyle(control).visibility === 'hidden') continue;
        if (control.closest('[aria-hidden="true"]') && getComputedStyle(control).opacity === '0') continue;
        for (const holder of [control.parentElement?.closest('.card'), control.parentElement?.closest(rows)]) {
          if (!holder || !root.contains(holder)) continue;
          const box = holder.getBoundingClientRect();
          const style = getComputedStyle(holder);
          const right = box.right - parseFloat(style.borderRightWidth);
          const left = box.left + parseFloat(style.borderLeftWidth);
          if (rect.right > right + 1 || rect.left < left - 1)
            faults.push(`${describe(control)} spans ${Math.round(rect.left)}…${Math.round(rect.right)} outside its ${describe(holder)} ${Math.round(left)}…${Math.round(right)}`);
        }
      }
    // The text fields of one dialog stand side by side in one height.
    for (const dialog of document.querySelectorAll('[role="dialog"], [role="alertdialog"]')) {
      const heights = [...dialog.querySelectorAll('input.input')].map((input) => input.getBoundingClientRect().height).filter((height) => height > 0);
      if (heights.length > 0 && Math.max(...heights) - Math.min(...heights) > 1)
        faults.push(`${describe(dialog)} has text fields of ${[...new Set(heights.map(Math.round))].join(', ')} px`);
    }
    // A button whose label wraps spills out of its fixed height.
    for (const button of document.querySelectorAll('button.btn, a.btn'))
      if (button.getBoundingClientRect().width > 0 && button.scrollHeight > button.clientHeight + 1)
        faults.push(`${describe(button)} wraps its label: ${button.scrollHeight} > ${button.clientHeight}`);
    for (const toggle of document.querySelectorAll('[role="switch"]')) {
      const { width } = toggle.getBoundingClientRect();
      if (width > 0 && width < 28) faults.push(`${describe(toggle)} is squeezed to ${width} px`);
    }
    return faults;
  });
}

// Every button named lies inside the viewport once scrolled to (a sticky bar counts where it sticks).
async function actionsInside(scope, names, size) {
  const outside = [];
  for (const label of names) {
    const button = scope.getByRole('button', { name: label, exact: true }).first();
    await button.waitFor();
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    if (!box || box.x < 0 || box.y < 0 || box.x + box.width > size.width + 0.5 || box.y + box.height > size.height + 0.5)
      outside.push(`"${label}" at ${JSON.stringify(box)}`);
  }
  return outside;
}

// Adds the faults of the view on screen to `found`, each led by the view's name, so one run lists them all.
async function check(found, view, size, scope, actions) {
  await page.screenshot({ path: join(artefacts, `layout-${view}-${size.width}x${size.height}.png`) });
  const faults = [...(await layoutFaults()), ...(await actionsInside(scope, actions, size)).map((line) => `primary action ${line} is outside the viewport`)];
  found.push(...faults.map((fault) => `${view}: ${fault}`));
}


before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-layout-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'servers', 'a folder with a rather long name for the servers of this machine', 'palworld-dedicated-server-installation');
  layOutInstalledServer(install, { fakeServer, password: 'layout-password', restPort: 0 });
  const world = join(install, 'Pal', 'Saved', 'SaveGames', '0', worldGuid);
  write(join(world, 'Level.sav'), 'level data '.repeat(100));
  write(join(world, 'Players', '00000000000000000000000000000002.sav'), 'player');
  const spec = {
    admin_password: 'layout-password', extra_launch_flags: [], id, install_dir: install, max_players: 32,
    name, ports: { game: 28211, query: 37115, rest: 28212 }, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug, update_policy: { announce_secs: 600, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));

  // A co-op world whose host needs the GUID fix, so that the plan shows its panel with the long target path.
  coopSource = join(home, 'Steam', 'steamapps', 'compatdata', '1623730', 'pfx', 'drive_c', 'users', 'steamuser', 'AppData', 'Local', 'Pal',
    'Saved', 'SaveGames', '76561198000000000', worldGuid);
  const sav = (magic, body) => Buffer.concat([Buffer.alloc(8, 1), Buffer.from(magic), Buffer.from([0x31]), Buffer.from(body)]);
  write(join(coopSource, 'Level.sav'), sav('PlM', 'the co-op world'));
  write(join(coopSource, 'LevelMeta.sav'), sav('PlZ', 'meta'));
  write(join(coopSource, 'Players', '00000000000000000000000000000001.sav'), sav('PlM', 'the host'));
  mkdirSync(artefacts, { recursive: true });

  const { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  const browser = await launchBrowserOnDisplay(cleanups, '1280x900');
  page = await newPage(browser, { viewport: sizes[0] });
  await page.goto(url);
  await acceptEula(page);
  for (let made = 0; made < 14; made += 1) {
    const answer = await call('backup_now', { id });
    assert.ok(answer.value, `backup_now answered ${JSON.stringify(answer)}`);
  }
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

for (const size of sizes) {
  test(`every view fits at ${size.width}×${size.height}`, async () => {
    await page.setViewportSize(size);
    await page.keyboard.press('Escape');
    const found = [];
    try {
    await page.getByTestId('sidebar').getByRole('button', { name: 'Dashboard' }).click();
    const dashboard = page.getByTestId('dashboard');
    await dashboard.getByText(name).first().waitFor();
    await check(found, 'dashboard', size, page.getByTestId('main-area'), ['New server', 'Import', 'Start']);

    // Create, with the three ports shown.
    await dashboard.getByRole('button', { name: 'New server' }).click();
    const create = page.getByTestId('create-dialog');
    await create.getByRole('button', { name: 'Advanced' }).click();
    await create.getByLabel('REST port').waitFor();
    await check(found, 'create-advanced', size, create, ['Create']);
    await page.keyboard.press('Escape');
    await create.waitFor({ state: 'detached' });

    // The migration wizard's plan with the host's GUID panel.
    await page.getByTestId('server-card').getByRole('button', { name: 'More actions' }).click();
    await page.getByTestId('card-menu').getByRole('menuitem', { name: 'Migrate co-op save…' }).click();
    const wizard = page.getByTestId('migration-wizard');
    await wizard.getByLabel('Save directory').fill(coopSource);
    await check(found, 'migration-source', size, wizard, ['Continue']);
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByTestId('host-guid-panel').waitFor();
    await check(found, 'migration-plan', size, wizard, ['Back', 'Migrate', 'Copy instructions']);
    // The report, with the long path of the world set aside in its guidance.
    await wizard.getByRole('switch', { name: 'I understand' }).click();
    await wizard.getByRole('button', { name: 'Migrate' }).click();
    await wizard.getByTestId('migration-report').waitFor();
    await check(found, 'migration-report', size, wizard, ['Done']);
    await wizard.getByRole('button', { name: 'Done' }).click();
    await wizard.waitFor({ state: 'detached' });

    await page.getByTestId('sidebar').getByRole('button', { name: 'App settings' }).click();
    await page.getByTestId('appsettings-page').waitFor();
    await check(found, 'app-settings', size, page.getByTestId('appsettings-page'), []);

    await page.getByTestId('server-row').click();
    const serverPage = page.getByTestId('server-page');
    await serverPage.getByRole('heading', { name }).waitFor();
    const tabs = [
      ['Overview', ['Start']],
      ['Console', []],
      ['Players', []],
      ['Settings', []],
      ['Backups', ['Back up now', /^Restore /]],
      ['Schedule', []],
      ['Network', []],
      ['Mods', []],
    ];
    for (const [tab, actions] of tabs) {
      await openTab(page, tab);
      await page.waitForLoadState('networkidle').catch(() => {});
      if (tab === 'Backups') {
        await page.getByTestId('backups-table').getByRole('button', { name: 'Restore' }).first().waitFor();
        // The time an operator picks a backup by is shown whole.
        const cut = await page.getByTestId('backups-table').locator('tbody tr td:first-child').evaluateAll((cells) =>
          cells.filter((cell) => cell.scrollWidth > cell.clientWidth + 1).map((cell) => cell.textContent));
        found.push(...cut.map((text) => `server-backups: the time "${text}" is cut at ${size.width}×${size.height}`));
      }
      await check(found, `server-${tab.toLowerCase()}`, size, page.getByTestId('main-area'), actions);
    }

    // The restore confirmation of one of the archives.
    await openTab(page, 'Backups');
    await page.getByTestId('backups-table').getByRole('button', { name: 'Restore' }).first().click();
    const confirm = page.getByTestId('confirm-box');
    await check(found, 'restore-confirm', size, confirm, ['Restore', 'Cancel']);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    } catch (failure) {
      // The faults found so far say more than a step that could not be taken because of them.
      assert.deepEqual(found, [], `and then: ${failure.message}`);
      throw failure;
    }
    assert.deepEqual(found, []);
  });
}
