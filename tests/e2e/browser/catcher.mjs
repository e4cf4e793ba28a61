// Drives Debian's Chromium through the catcher's pages: a message with an
// inline image, a PDF, an encoded subject and hostile script shows its
// decoded subject in the list; the HTML tab shows the image and runs none
// of the script; the PDF downloads byte for byte; a body word finds it; a
// new message appears in the open list without a reload; "Delete all"
// empties it. Saves desktop and phone screenshots to SHOTS_DIR. Inputs:
// CATCHER_URL, SMTP_PORT, SHOTS_DIR. Exits non-zero on the first failure.
import { mkdtempSync, mkdirSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const base = process.env.CATCHER_URL;
const smtpPort = Number(process.env.SMTP_PORT);
const shots = process.env.SHOTS_DIR;

function expect(cond, what) {
  if (!cond) throw new Error('expectation failed: ' + what);
}

// One message over SMTP, each command answered before the next.
function sendMail(from, to, data) {
  return new Promise((resolve, reject) => {
    const sock = connect(smtpPort, '127.0.0.1');
    const steps = ['EHLO browser.test', `MAIL FROM:<${from}>`, ...to.map((r) => `RCPT TO:<${r}>`),
                   'DATA', data.replace(/\r?\n/g, '\r\n') + '\r\n.', 'QUIT'];
    let buf = '';
    sock.setEncoding('latin1');
    sock.on('data', (chunk) => {
      buf += chunk;
      // A complete reply ends with a line "NNN text".
      while (/^\d{3} .*\r\n/m.test(buf)) {
        const m = buf.match(/^(\d{3}) .*\r\n/m);
        const code = Number(m[1]);
        buf = buf.slice(buf.indexOf(m[0]) + m[0].length);
        if (code >= 400) { sock.destroy(); reject(new Error('SMTP ' + m[0])); return; }
        const next = steps.shift();
        if (next === undefined) { sock.end(); resolve(); return; }
        sock.write(next + '\r\n', 'latin1');
      }
    });
    sock.on('error', reject);
  });
}

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const PDF = Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.from([0, 1, 2, 0xff, 0xfe, 0x80]),
                           Buffer.from('\n%%EOF\n')]);

function message(subjectB64, word) {
  return [
    'From: App <app@example.org>', 'To: anyone@anywhere.example',
    `Subject: =?UTF-8?B?${subjectB64}?=`, 'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="m"', '',
    '--m', 'Content-Type: multipart/related; boundary="r"', '',
    '--r', 'Content-Type: text/html; charset=utf-8', '',
    `<p id="greeting">Hello ${word}</p><img id="logo" src="cid:logo@app">`,
    '<script>document.body.dataset.ran = "script"</script>',
    '<img src="x" onerror="document.body.dataset.ran = \'onerror\'">',
    '<img id="remote" src="http://203.0.113.9/track.png">',
    '--r', 'Content-Type: image/png', 'Content-ID: <logo@app>',
    'Content-Transfer-Encoding: base64', '', PNG,
    '--r--',
    '--m', 'Content-Type: application/pdf; name="report.pdf"',
    'Content-Disposition: attachment; filename="report.pdf"',
    'Content-Transfer-Encoding: base64', '', PDF.toString('base64'),
    '--m--', ''].join('\n');
}

async function main() {
  mkdirSync(shots, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'postern-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--disable-features=Translate,MediaRouter'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args, acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  try {
    // "Grüße aus Berlin"
    await sendMail('app@example.org', ['anyone@anywhere.example'],
                   message('R3LDvMOfZSBhdXMgQmVybGlu', 'quokka'));
    await page.goto(base + '/catcher');
    const first = page.locator('ul.messages li', { hasText: 'Grüße aus Berlin' });
    for (let i = 0; i < 50 && await first.count() === 0; i++) {
      await page.waitForTimeout(200);
      await page.reload();
    }
    expect(await first.count() === 1, 'the decoded subject in the list');
    expect(await page.locator('li.unread').count() === 1, 'marked unread');
    await page.screenshot({ path: join(shots, 'catcher_list_desktop.png'), fullPage: true });

    await first.locator('a').click();
    await page.waitForSelector('iframe.body');
    const frame = page.frameLocator('iframe.body');
    await frame.locator('#greeting').waitFor();
    const logoWidth = await frame.locator('#logo').evaluate((img) => img.naturalWidth);
    expect(logoWidth === 1, 'the inline image renders (naturalWidth ' + logoWidth + ')');
    const remoteWidth = await frame.locator('#remote').evaluate((img) => img.naturalWidth);
    expect(remoteWidth === 0, 'the remote image is blocked');
    // Give a script every chance to have run.
    await page.waitForTimeout(300);
    const ran = await frame.locator('body').evaluate((b) => b.dataset.ran ?? '');
    expect(ran === '', 'no script ran in the message (' + ran + ')');
    await page.screenshot({ path: join(shots, 'catcher_message_desktop.png'), fullPage: true });

    await page.click('nav.tabs a:has-text("Attachments")');
    const [download] = await Promise.all([page.waitForEvent('download'),
                                          page.click('ul.parts a:has-text("report.pdf")')]);
    expect(download.suggestedFilename() === 'report.pdf', 'download name ' + download.suggestedFilename());
    const saved = readFileSync(await download.path());
    expect(Buffer.compare(saved, PDF) === 0, 'the PDF byte for byte');

    await page.goto(base + '/catcher?q=quokka');
    expect(await page.locator('ul.messages li').count() === 1, 'a body word finds it');
    await page.goto(base + '/catcher?q=wombat');
    expect(await page.locator('ul.messages li').count() === 0, 'another word does not');

    // Live: a new message shows up in the open list without a reload.
    await page.goto(base + '/catcher');
    await page.evaluate(() => { window.stillHere = true; });
    const sent = Date.now();
    await sendMail('app@example.org', ['anyone@anywhere.example'],
                   message('U2Vjb25kIG9uZQ==', 'second'));  // "Second one"
    await page.locator('ul.messages li', { hasText: 'Second one' }).waitFor({ timeout: 10000 });
    const took = Date.now() - sent;
    expect(await page.evaluate(() => window.stillHere === true), 'no reload happened');
    console.log('new message shown after ' + took + ' ms');

    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: join(shots, 'catcher_list_phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.click('form.deleteall button');
    await page.waitForURL(base + '/catcher');
    expect(await page.locator('ul.messages li').count() === 0, 'delete all empties the list');
    console.log('ok');
  } finally {
    await context.close();
  }
}

main().catch((err) => { console.error(err); process.exit(1); });
