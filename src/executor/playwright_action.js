// One computer action in a headless Chromium driven by Playwright.
//
// Run as `node -e <this text>`. Input from the environment:
//   MORLITH_COMPUTER_ACTION       the action as JSON ({} when unset or empty)
//   MORLITH_PLAYWRIGHT_STATE_DIR  root of the per-display browser profiles and
//                                 last-page files (no state when unset or empty)
//   MORLITH_PLAYWRIGHT_PROBE      "1": only load the driver as an action would
//                                 and exit 0 (with no output)
// Output: one JSON object on standard output, no line end:
//   {"backend":"playwright","action_type":...,"url":...,"screenshot":"data:image/png;base64,..."}
// Any failure: its stack on standard error and exit code 1.
'use strict';

const fs = require('fs');
const path = require('path');

const LAST_URL_FILE = 'morlith-last-url.txt';
const NAVIGATION_TIMEOUT_MS = 15000;
// The model chooses the addresses: only web pages and about: pages may be
// opened, never local files or browser-internal pages.
const ALLOWED_PROTOCOLS = new Set(['http:', 'https:', 'about:']);

function loadChromium() {
  for (const name of ['playwright', 'playwright-core']) {
    try {
      return require(name).chromium;
    } catch (e) {
      if (e.code !== 'MODULE_NOT_FOUND') throw e;
    }
  }
  throw new Error("Cannot find module 'playwright' or 'playwright-core'");
}

// The system's Chromium, found on the search path; Playwright must not look
// for (or download) a browser build of its own.
function chromiumExecutable() {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch (_) {
        // not here
      }
    }
  }
  return undefined;
}

// The display's directory name: letters, digits, "_", "." and "-" only, and
// never "." or "..", so the directory lies directly inside the state root.
function displayName(action) {
  let name = String(action.display || action.environment || 'default').replace(/[^A-Za-z0-9_.-]/g, '_');
  if (/^\.+$/.test(name)) name = name.replace(/\./g, '_');
  return name;
}

// The address to navigate to, or null when it is not a URL at all (Playwright
// would refuse it; that counts as a failed navigation). A URL of another
// scheme ends the run.
function checkedUrl(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch (_) {
    return null;
  }
  if (!ALLOWED_PROTOCOLS.has(url.protocol)) {
    throw new Error(`refusing to open ${url.protocol} URL: only http, https and about: pages may be opened`);
  }
  return url.href;
}

// Navigates to a checkedUrl() result; a failed navigation is ignored.
async function navigate(page, url) {
  if (url === null) return;
  try {
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: NAVIGATION_TIMEOUT_MS });
  } catch (_) {
    // An unreachable page still gets its screenshot.
  }
}

async function perform(page, type, action) {
  const button = action.button || 'left';
  switch (type) {
    case 'click':
      await page.mouse.click(Number(action.x || 0), Number(action.y || 0), { button });
      break;
    case 'double_click':
      await page.mouse.dblclick(Number(action.x || 0), Number(action.y || 0), { button });
      break;
    case 'scroll':
      await page.mouse.wheel(Number(action.scroll_x || 0), Number(action.scroll_y || action.y || 0));
      break;
    case 'type':
      await page.keyboard.type(String(action.text || ''));
      break;
    case 'keypress': {
      const keys = Array.isArray(action.keys) ? action.keys : [action.key || action.text || 'Enter'];
      for (const key of keys) await page.keyboard.press(String(key));
      break;
    }
    case 'wait':
      await page.waitForTimeout(Number(action.ms || 1000));
      break;
    case 'open_url':
      if (action.url) await navigate(page, checkedUrl(action.url));
      break;
    default:
      break;  // "screenshot" and unknown types: the screenshot alone
  }
}

async function main() {
  if (process.env.MORLITH_PLAYWRIGHT_PROBE === '1') {
    loadChromium();
    return '';
  }
  const raw = process.env.MORLITH_COMPUTER_ACTION;
  const action = raw ? JSON.parse(raw) : {};
  const type = action.type || 'screenshot';  // reading a member of null fails here
  const chromium = loadChromium();

  const root = process.env.MORLITH_PLAYWRIGHT_STATE_DIR;
  const stateDir = root ? path.join(root, displayName(action)) : null;
  const viewport = {
    width: Number(action.display_width || 1024),
    height: Number(action.display_height || 768),
  };
  // The first address is checked before any browser starts. A last page
  // that may not be reopened (a browser error page) counts as none.
  let first = action.url ? checkedUrl(action.url) : 'about:blank';
  if (!action.url && stateDir) {
    try {
      first = checkedUrl(fs.readFileSync(path.join(stateDir, LAST_URL_FILE), 'utf8')) || first;
    } catch (_) {
      // no last page yet
    }
  }

  const args = ['--disable-background-networking'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const launch = { headless: true, args, executablePath: chromiumExecutable() };

  let browser = null;
  let context;
  if (stateDir) {
    fs.mkdirSync(stateDir, { recursive: true });
    context = await chromium.launchPersistentContext(stateDir, { ...launch, viewport });
  } else {
    browser = await chromium.launch(launch);
    context = await browser.newContext({ viewport });
  }
  const page = context.pages()[0] || (await context.newPage());
  await navigate(page, first);
  await perform(page, type, action);

  const png = await page.screenshot({ type: 'png' });
  const url = page.url();
  if (stateDir) {
    try {
      fs.writeFileSync(path.join(stateDir, LAST_URL_FILE), url);
    } catch (_) {
      // the next action starts from about:blank instead
    }
  }
  await context.close();
  if (browser) await browser.close();

  return JSON.stringify({
    backend: 'playwright',
    action_type: type,
    url,
    screenshot: 'data:image/png;base64,' + png.toString('base64'),
  });
}

// Exit only once the output has been handed to the pipe.
main().then(
  (text) => process.stdout.write(text, () => process.exit(0)),
  (e) => process.stderr.write(String((e && e.stack) || e) + '\n', () => process.exit(1)));
