// The settings view's longer texts, in the words of a Linux desktop, and where its help links lead.

declare const __CRASH_REPORT_HOST__: string;

/** The host of the build's crash-report endpoint (see vite.config.ts), which the program uploads to. */
export const crashReportHost = __CRASH_REPORT_HOST__;

export const texts = {
  launchAtStartup: 'Launch at log-in',
  launchAtStartupDescription: 'Opens Hostwarden when you log in.',
  // Linux servers have no console window: the choice is stored and logged at each start, and changes nothing.
  consoleWindow: 'Has no effect on Linux: a Linux server has no console window. The choice is kept in the settings.',
  autoUpdateCheck: 'About once a day. Hostwarden only tells you; nothing installs until you choose Install now. Check now still works with this off.',
  autoFirewall: 'Auto-apply firewall rules on start',
  crashReports: `Off by default. When on, a crash report carrying no names, paths, or keys is sent to ${crashReportHost} the next time you start Hostwarden.`,
  analytics:
    'Off by default. When on, one anonymous app-started event is sent per launch, starting the next time you open Hostwarden — in builds without analytics support, nothing is ever sent. Details in the privacy policy.',
};

export const links = [
  { label: 'Privacy policy', button: 'Open', href: 'https://hostwarden.invalid/privacy' },
  { label: 'Terms of service', button: 'Open', href: 'https://hostwarden.invalid/terms' },
  { label: 'End-user license agreement', button: 'Open', href: 'https://hostwarden.invalid/eula' },
  { label: 'User guide', button: 'Open', href: 'https://hostwarden.invalid/guide' },
  { label: 'Contact support', button: 'Email', href: 'mailto:support@hostwarden.invalid' },
];
