// Drives Debian's Chromium through the console's DNS page and its live
// check against a real DNS server: log in, make a second DKIM key from the
// domain's row (the page then leads to the DNS checklist, which shows its
// four columns and looks nothing up), press "Check live", and read the
// verdicts the scenario set up: the first key and the MX published, the
// new key and DMARC missing, SPF different with both published records
// shown and the two-records finding beside the verdict. Saves the live page
// as SHOTS_DIR/dnssetup_live.png. Exits non-zero on the first failed
// expectation. Inputs come from the environment (see below).
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.CONSOLE_URL;  // http://127.0.0.1:<port>
const user = process.env.ADMIN_USER;
const password = process.env.ADMIN_PASSWORD;
const shots = process.env.SHOTS_DIR;
const domain = process.env.DOMAIN;      // the hosted domain
const published = process.env.PUBLISHED_SELECTOR;

function expect(cond, what) {
  if (!cond) throw new Error('expectation failed: ' + what);
}

// The verdict, the live answers and the note of the row whose name cell
// is name.
async function row(page, name) {
  const r = page.locator('table.dns tbody tr', { has: page.locator(`td:nth-child(2):text-is("${name}")`) });
  expect(await r.count() >= 1, 'a row for ' + name);
  return cell(r.first());
}

async function cell(r) {
  return {
    verdict: (await r.locator('td.live .verdict').textContent()).trim(),
    live: await r.locator('td.live .detail code').allTextContents(),
    note: (await r.locator('td.live .detail .note').allTextContents()).join(' '),
  };
}

async function main() {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'postern-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--disable-features=Translate,MediaRouter'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args,
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  try {
    await page.goto(base + '/login');
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', password);
    await Promise.all([page.waitForURL(base + '/'), page.click('button:has-text("Sign in")')]);

    // A second key, of the other kind, from the domain's row.
    await page.click('nav >> text=Domains');
    const domainRow = page.locator('tr', { has: page.locator(`td:text-is("${domain}")`) });
    expect(await domainRow.locator(`code:text-is("${published}")`).count() === 1, 'the first key listed');
    await domainRow.locator('select[name=algorithm]').selectOption('rsa');
    await Promise.all([page.waitForURL(/\/setup\/dns\?dkim=/),
                       domainRow.locator('button:has-text("New DKIM key")').click()]);
    expect(await page.isVisible(`text=DKIM key made for ${domain}: publish its TXT record below`),
           'the made-key message');

    // The checklist as it always was: four columns, no verdicts, and the
    // check on offer.
    const heads = (await page.locator('table.dns thead th').allTextContents()).map((t) => t.trim());
    expect(JSON.stringify(heads) === JSON.stringify(['Kind', 'Name / scope', 'Value', 'Purpose']),
           'four columns: ' + heads);
    expect(await page.locator('table.dns .verdict').count() === 0, 'no verdicts before asking');
    await Promise.all([page.waitForURL(base + '/setup/dns?live=1'),
                       page.click('a:text-is("Check live")')]);

    // Everything the page showed before is still there, with a live check beside it.
    expect(await page.isVisible('th:text-is("Live check")'), 'the Live check column');
    for (const h of ['Kind', 'Name / scope', 'Value', 'Purpose']) {
      expect(await page.isVisible(`th:text-is("${h}")`), 'column ' + h);
    }
    const keyRows = page.locator('table.dns tbody tr', { has: page.locator('td:nth-child(2):has-text("._domainkey.")') });
    expect(await keyRows.count() === 2, 'two key rows');
    let fresh = '';
    for (const name of await keyRows.locator('td:nth-child(2)').allTextContents()) {
      if (!name.startsWith(published + '.')) fresh = name;
    }
    const checks = [
      [`${published}._domainkey.${domain}`, 'published'],
      [fresh, 'missing'],
      [`_dmarc.${domain}`, 'missing'],
    ];
    for (const [name, want] of checks) {
      const r = await row(page, name);
      expect(r.verdict === want, `${name}: ${r.verdict}, wanted ${want}`);
    }
    const mx = page.locator('table.dns tbody tr', { has: page.locator('td:first-child:text-is("MX")') });
    expect((await cell(mx)).verdict === 'published', 'MX published');
    // The suggested SPF record beside an old one: not published, and why.
    const spf = page.locator('table.dns tbody tr', { has: page.locator('td:nth-child(3):has-text("v=spf1")') });
    const spfCell = await cell(spf);
    expect(spfCell.verdict === 'different', 'SPF different: ' + spfCell.verdict);
    expect(spfCell.live.includes('v=spf1 a -all') && spfCell.live.includes('v=spf1 mx -all'),
           'both published SPF records shown: ' + spfCell.live);
    expect(spfCell.note === 'two SPF records: receivers treat this as an error',
           'the two-records finding: ' + spfCell.note);
    expect((await spf.locator('td:nth-child(3)').textContent()).trim() === 'v=spf1 mx -all',
           'the suggested SPF shown');
    // The verdict stands apart from its detail, also as text.
    const text = (await spf.locator('td.live').innerText()).trim();
    expect(text.startsWith('different\n') || text.startsWith('different '),
           'verdict apart from its detail: ' + JSON.stringify(text));
    await page.screenshot({ path: join(shots, 'dnssetup_live.png'), fullPage: true });
    console.log('browser: ok');
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => { console.error(err.stack || String(err)); process.exit(1); });
