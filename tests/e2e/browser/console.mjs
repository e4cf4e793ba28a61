// Drives Debian's Chromium through the admin console of a running postern:
// a login posted from another site's page is refused; log in, add a domain,
// a mailbox with two forwards and an alias, apply the configuration, send a
// message over SMTP and read it in the development inbox and raw view, see
// the content security policy stop an injected inline script, try a forged
// CSRF token and a foreign Host, log out. Every reply of the console must
// carry the hardening headers.
// Saves a screenshot of each page into SHOTS_DIR. Exits non-zero on the
// first failed expectation. Inputs come from the environment (see below).
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.CONSOLE_URL;         // http://127.0.0.1:<port>
const smtpPort = Number(process.env.SMTP_PORT);
const user = process.env.ADMIN_USER;
const password = process.env.ADMIN_PASSWORD;
const shots = process.env.SHOTS_DIR;
const port = new URL(base).port;

function expect(cond, what) {
  if (!cond) throw new Error('expectation failed: ' + what);
}

// One SMTP transaction over a raw socket, answering each reply in turn.
function sendMail(from, to, raw) {
  const lines = [`EHLO browser.test`, `MAIL FROM:<${from}>`, `RCPT TO:<${to}>`, 'DATA',
                 raw.replace(/\r?\n/g, '\r\n') + '\r\n.', 'QUIT'];
  return new Promise((resolve, reject) => {
    const sock = createConnection(smtpPort, '127.0.0.1');
    let buf = '';
    let step = -1;
    let queued = '';
    sock.setTimeout(20000, () => reject(new Error('smtp timeout')));
    sock.on('error', reject);
    sock.on('data', (chunk) => {
      buf += chunk.toString();
      // A complete reply ends with a line whose fourth character is a blank.
      const m = buf.match(/(^|\r\n)(\d{3}) [^\r\n]*\r\n$/);
      if (!m) return;
      const code = Number(m[2]);
      if (buf.includes('Queued as')) queued = buf.match(/Queued as (\S+)/)[1];
      buf = '';
      if (code >= 400) return reject(new Error(`smtp step ${step}: ${code}`));
      step += 1;
      if (step < lines.length) sock.write(lines[step] + '\r\n');
      else { sock.end(); resolve(queued); }
    });
  });
}

// Another site on another port: its page posts a login form to the console
// as soon as it loads, the way a forged login would arrive.
function startForeignSite() {
  const html = `<!DOCTYPE html><title>elsewhere</title>
<form id="f" method="post" action="${base}/login">
<input name="username" value="${user}"><input name="password" value="${password}">
</form><script>document.getElementById('f').submit();</script>`;
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const hardening = {
  'content-security-policy': "default-src 'none'; script-src 'self'; style-src 'self'; " +
    "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
  'x-frame-options': 'DENY',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'same-origin',
};

async function shot(page, name) {
  await page.screenshot({ path: join(shots, name + '.png'), fullPage: false });
}

async function main() {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'postern-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--disable-features=Translate,MediaRouter',
                // A foreign name that still reaches this machine: the Host
                // header the console must refuse.
                '--host-resolver-rules=MAP foreign.example 127.0.0.1'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args,
    viewport: { width: 1100, height: 760 },
  });
  const dialogs = [];
  const page = context.pages()[0] ?? await context.newPage();
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  // Every reply of the console, pages and files alike, carries the headers.
  const unhardened = [];
  let consoleReplies = 0;
  page.on('response', async (res) => {
    if (!res.url().startsWith(base + '/')) return;
    consoleReplies += 1;
    const headers = await res.allHeaders();
    for (const [name, want] of Object.entries(hardening)) {
      if (headers[name] !== want) unhardened.push(`${res.url()}: ${name}=${headers[name]}`);
    }
  });
  const foreignSite = await startForeignSite();
  try {
    // A login posted from another site's page is refused, and sets nothing.
    const foreignURL = `http://localhost:${foreignSite.address().port}/`;
    const [forgedLogin] = await Promise.all([
      page.waitForResponse((r) => r.url() === base + '/login' && r.request().method() === 'POST'),
      page.goto(foreignURL),
    ]);
    expect(forgedLogin.status() === 403, 'cross-origin login status ' + forgedLogin.status());
    expect((await forgedLogin.text()).trim() === 'forbidden origin', 'cross-origin login text');
    expect((await context.cookies(base)).length === 0, 'a cross-origin login set a cookie');

    // Log in.
    await page.goto(base + '/login');
    expect(await page.title() === 'Admin login', 'login title');
    await shot(page, 'login');
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', 'wrong');
    await page.click('button:has-text("Sign in")');
    expect(await page.isVisible('text=invalid credentials'), 'wrong password refused');
    expect(await page.inputValue('input[name=username]') === user, 'user name kept');
    await page.fill('input[name=password]', password);
    await Promise.all([page.waitForURL(base + '/'), page.click('button:has-text("Sign in")')]);
    expect(await page.isVisible('h1:has-text("Dashboard")'), 'dashboard after login');

    // A domain.
    await page.click('nav >> text=Domains');
    await page.fill('form.card input[name=name]', 'shop.test');
    expect(await page.isChecked('input[name=local_delivery]'), 'local delivery on by default');
    await Promise.all([page.waitForURL(/\/domains\?msg=saved$/), page.click('form.card button:has-text("Add")')]);
    expect(await page.isVisible('text=Configuration saved to disk. Use Apply config'), 'domain saved message');
    expect(await page.isVisible('td:has-text("shop.test")'), 'domain listed');

    // A hostile name is refused or shown as text, never run.
    await page.fill('form.card input[name=name]', '<img src=x onerror=alert(1)>');
    await page.click('form.card button:has-text("Add")');
    await page.waitForLoadState();
    expect(dialogs.length === 0, 'script in a domain name ran');
    await shot(page, 'domains');

    // A mailbox with two forwards, typed with blank lines in between.
    await page.click('nav >> text=Mailboxes');
    await page.fill('form.card input[name=address]', 'anna@shop.test');
    await page.fill('textarea[name=forward_to]', 'one@far.example\n\n  two@far.example  \n');
    await page.check('input[name=keep_local_copy]');
    await Promise.all([page.waitForURL(/\/mailboxes\?msg=saved$/), page.click('form.card button:has-text("Add")')]);
    expect(await page.isVisible('text=Configuration saved to disk. Restart the server to apply.'), 'mailbox saved message');
    expect(await page.isVisible('td:has-text("one@far.example, two@far.example")'), 'forwards listed');
    // The same address again is refused and what was typed stays.
    await page.fill('form.card input[name=address]', 'anna@shop.test');
    await page.uncheck('input[name=local_inbox]');
    await page.fill('textarea[name=forward_to]', 'x@far.example');
    await page.click('form.card button:has-text("Add")');
    await page.waitForLoadState();
    expect(await page.isVisible('.err:has-text("duplicate mailbox address")'), 'duplicate refused');
    expect(await page.inputValue('textarea[name=forward_to]') === 'x@far.example', 'typed forwards kept');
    await shot(page, 'mailboxes');

    // An alias.
    await page.click('nav >> text=Aliases');
    await page.fill('form.card input[name=address]', 'team@shop.test');
    await page.fill('textarea[name=destinations]', 'anna@shop.test');
    await Promise.all([page.waitForURL(/\/aliases\?msg=saved$/), page.click('form.card button:has-text("Add")')]);
    expect(await page.isVisible('td:has-text("team@shop.test")'), 'alias listed');
    await shot(page, 'aliases');

    // Apply: the engine reloads the saved file.
    await Promise.all([page.waitForURL(/\?msg=runtime-applied$/), page.click('nav >> text=Apply config')]);
    expect(await page.isVisible('text=Engine reloaded from disk'), 'applied message');
    expect(await page.isVisible('td:text-is("ok")'), 'last reload ok');
    await shot(page, 'dashboard');

    // Mail to the new mailbox, read in the development inbox.
    const queued = await sendMail('alice@example.org', 'team@shop.test',
      'From: alice@example.org\nTo: team@shop.test\nSubject: Browser test <ok> & done\n\nHello Anna.\n');
    expect(queued !== '', 'message queued');
    await page.click('nav >> text=Dev inbox');
    await Promise.all([page.waitForURL(/mb=anna%40shop\.test/), page.selectOption('select[name=mb]', 'anna@shop.test')]);
    const link = page.locator(`a:has-text("${queued}.eml")`);
    for (let i = 0; i < 100 && await link.count() === 0; i++) {
      await page.waitForTimeout(200);
      await page.reload();
    }
    expect(await link.count() === 1, 'message listed in the inbox');
    await shot(page, 'dev_inbox');
    await link.click();
    await page.waitForURL(/\/dev\/raw\?kind=inbox/);
    expect(await page.isVisible('pre:has-text("Subject: Browser test <ok> & done")'), 'raw message shown as text');
    await shot(page, 'dev_raw');

    // The forwards went to the fake outbox.
    await page.click('nav >> text=Fake outbox');
    for (let i = 0; i < 100 && await page.locator('ul.files a').count() < 2; i++) {
      await page.waitForTimeout(200);
      await page.reload();
    }
    expect(await page.locator('ul.files a').count() >= 2, 'two forwarded copies in the outbox');
    await shot(page, 'dev_outbox');

    for (const [link, name] of [['TLS / certs', 'certs'], ['DNS setup', 'dnssetup'], ['Advanced (YAML)', 'advancedyaml']]) {
      await page.click(`nav >> text=${link}`);
      await page.waitForLoadState();
      await shot(page, name);
    }
    expect(await page.isVisible('pre:has-text("anna@shop.test")'), 'YAML view shows the mailbox');

    // A phone-sized view of a long table scrolls inside its frame.
    await page.setViewportSize({ width: 390, height: 760 });
    await page.click('nav >> text=Mailboxes');
    await shot(page, 'mailboxes_phone');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
    expect(overflow, 'the page itself does not scroll sideways on a phone');
    await page.setViewportSize({ width: 1100, height: 760 });

    // An inline script smuggled into a page does not run: the policy
    // allows only the console's own script file.
    const csp = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
        (e) => resolve({ directive: e.violatedDirective, blocked: e.blockedURI }), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.body.appendChild(s);
      setTimeout(() => resolve(null), 2000);
    }));
    expect(csp !== null && csp.directive.startsWith('script-src') && csp.blocked === 'inline',
      'no CSP violation for an injected script: ' + JSON.stringify(csp));
    expect(await page.evaluate(() => window.injected === undefined), 'the injected script ran');

    // A forged CSRF token is refused.
    await page.click('nav >> text=Domains');
    await page.fill('form.card input[name=name]', 'forged.test');
    await page.evaluate(() => { document.querySelector('form.card input[name=csrf]').value = 'f'.repeat(32); });
    const [forged] = await Promise.all([page.waitForNavigation(), page.click('form.card button:has-text("Add")')]);
    expect(forged.status() === 403, 'forged token status ' + forged.status());
    expect((await page.textContent('body')).trim() === 'csrf mismatch', 'forged token text');

    // A foreign Host header is refused, even with a valid session elsewhere.
    const foreign = await page.goto(`http://foreign.example:${port}/login`);
    expect(foreign.status() === 403, 'foreign host status ' + foreign.status());
    expect((await page.textContent('body')).trim() === 'forbidden host', 'foreign host text');

    // Log out: the session is gone.
    await page.goto(base + '/domains');
    expect(!(await page.isVisible('td:has-text("forged.test")')), 'forged add changed nothing');
    await Promise.all([page.waitForURL(base + '/login'), page.click('nav >> text=Logout')]);
    await page.goto(base + '/domains');
    expect(page.url() === base + '/login', 'logged-out session still admitted');
    expect(dialogs.length === 0, 'a dialog opened: ' + dialogs.join(', '));
    expect(consoleReplies > 20, 'console replies seen: ' + consoleReplies);
    expect(unhardened.length === 0, 'replies without the hardening headers:\n' + unhardened.join('\n'));
    console.log('browser: ok');
  } finally {
    foreignSite.close();
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => { console.error(err.stack || String(err)); process.exit(1); });
