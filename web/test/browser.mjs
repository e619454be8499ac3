// Browser tests of the web player: Debian's Chromium, headless, driven by playwright-core.
//   node browser.mjs  (environment: QOLV_ROOT, QOLV_RENDER = a native qolv-render, QOLV_NATIVE_SONG =
//   the native build's compiled built-in song, QOLV_WEB = the built page, QOLV_SHOTS = screenshot folder)
// Prints one line per test and a last line "N passed, N failed"; exits 1 when any failed.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { QolvEngine } from '../src/engine.mjs';

const root = process.env.QOLV_ROOT;
const web = process.env.QOLV_WEB || path.join(root, 'build/web');
const shots = process.env.QOLV_SHOTS || path.join(root, 'build/web-test');
const render = process.env.QOLV_RENDER;
const nativeSong = process.env.QOLV_NATIVE_SONG;
const compiler = process.env.QOLV_COMPILE;
const dumper = process.env.QOLV_DUMP;
const rateRender = process.env.QOLV_RATE_RENDER;
const corpus = path.join(root, 'fuzz/corpus/load');
const Seconds = 10;
const Frames = 44100 * Seconds;
fs.mkdirSync(shots, { recursive: true });

// ---------------------------------------------------------------------------------------------
// A static server for the page and the test images, on the loopback address only.

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript',
    '.wasm': 'application/wasm', '.qolv': 'application/octet-stream', '.qsong': 'text/plain', '.svg': 'image/svg+xml',
    '.webmanifest': 'application/manifest+json' };
// Test images with names that need escaping in a link, made by the tests.
const extra = path.join(shots, 'extra');
function serve() {
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://localhost');
        let file;
        // A response that says it is larger than an image may be, and one without a length that
        // goes on for ever (well past the limit): the page must refuse both without reading them whole.
        if (url.pathname === '/huge.qolv') {
            res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(80 << 20) });
            res.write('QOLV');
            setTimeout(() => res.destroy(), 3000);
            return;
        }
        if (url.pathname === '/endless.qolv') {
            res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
            const chunk = Buffer.alloc(1 << 20, 0x51);
            let sent = 0;
            const more = () => {
                while (sent < 80 && res.write(chunk)) sent++;
                if (sent >= 80) res.end(); else res.once('drain', () => { sent++; more(); });
            };
            more();
            res.on('close', () => { sent = 80; });
            return;
        }
        let pathname;
        try { pathname = decodeURIComponent(url.pathname); } catch (e) { res.writeHead(400); res.end(); return; }
        if (pathname.startsWith('/corpus/')) file = path.join(corpus, path.basename(pathname));
        else if (pathname.startsWith('/extra/')) file = path.join(extra, path.basename(pathname));
        else if (pathname === '/fixture/stress.qolv') file = path.join(root, 'tests/fixtures/render/stress.qolv');
        else file = path.join(web, path.normalize(pathname === '/' ? '/index.html' : pathname));
        if (!file.startsWith(web) && !file.startsWith(corpus) && !file.startsWith(extra) && pathname !== '/fixture/stress.qolv') {
            res.writeHead(403);
            res.end();
            return;
        }
        fs.readFile(file, (err, data) => {
            if (err) { res.writeHead(404); res.end('not found'); return; }
            res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
            res.end(data);
        });
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---------------------------------------------------------------------------------------------

const results = [];
// QOLV_WEB_TESTS=REGEX runs only the tests whose names match (while working on the page).
const only = process.env.QOLV_WEB_TESTS ? new RegExp(process.env.QOLV_WEB_TESTS) : null;
async function test(name, fn) {
    if (only && !only.test(name)) return;
    try {
        await fn();
        results.push(true);
        console.log(`ok - ${name}`);
    } catch (err) {
        results.push(false);
        console.log(`FAIL - ${name}: ${err && err.stack ? err.stack.split('\n').slice(0, 3).join(' | ') : err}`);
    }
}
function check(cond, what) { if (!cond) throw new Error(what); }

function nativeRaw(image, frames) {
    const args = [image, '-o', '-', '--raw', '--frames', String(frames)];
    const out = execFileSync(render, args, { maxBuffer: 1 << 28 });
    return new Int16Array(out.buffer, out.byteOffset, out.length / 2);
}

function compareSamples(got, want) {
    let differ = 0;
    let first = -1;
    let max = 0;
    for (let i = 0; i < want.length; i++) {
        if (got[i] !== want[i]) {
            differ++;
            if (first < 0) first = i;
            max = Math.max(max, Math.abs(got[i] - want[i]));
        }
    }
    return { differ, first, max, length: got.length };
}

async function openPage(browser, server, opts = {}) {
    const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 },
        acceptDownloads: true });
    const page = await context.newPage();
    if (opts.init) await page.addInitScript(opts.init);
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    const base = `http://127.0.0.1:${server.address().port}/`;
    await page.goto(base + (opts.query || ''));
    await settle(page);
    return { page, context, problems, base };
}

// Waits for the page to be ready: its song shown and its service worker settled (the first
// visit loads the page once more when the worker has taken over, for cross-origin isolation).
async function settle(page, timeout = 20000) {
    const end = Date.now() + timeout;
    for (;;) {
        try {
            await page.waitForFunction(() => window.qolvApp && window.qolvApp.info !== null &&
                window.qolvApp.serviceWorkerState && window.qolvApp.serviceWorkerState !== 'reloading',
            null, { timeout: Math.max(1, end - Date.now()) });
            return;
        } catch (err) {
            if (Date.now() >= end || !/context was destroyed|navigat/i.test(String(err))) throw err;
        }
    }
}

async function dropFile(page, name, bytes) {
    await page.evaluate(({ name, b64 }) => {
        const bin = atob(b64);
        const data = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) data[i] = bin.charCodeAt(i);
        const dt = new DataTransfer();
        dt.items.add(new File([data], name));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, { name, b64: Buffer.from(bytes).toString('base64') });
}

// A source with one sample instrument read from a WAV file beside it.
const BlipSource = `qolv-song 1
; one sample instrument from a dropped WAV file
track 0
end
instrument 0
  zone 0
    sample file "blip.wav"
  end
end
order 0 0
pattern 0 rows 4
00 | C-4 00
02 | E-4 00
end
`;

// 0.1 s of a decaying 440 Hz sine, 16-bit mono at 22050 Hz.
function blipWav() {
    const n = 2205;
    const b = Buffer.alloc(44 + 2 * n);
    b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVEfmt ', 8);
    b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(22050, 24);
    b.writeUInt32LE(44100, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(2 * n, 40);
    for (let i = 0; i < n; i++) b.writeInt16LE(Math.trunc(20000 * Math.sin((2 * Math.PI * 440 * i) / 22050) * (1 - i / n)), 44 + 2 * i);
    return b;
}


// The editor's text, and edits typed into it as a user types them (the whole text replaced).
const editorText = (page) => page.evaluate(() => window.qolvApp.editor.value);
const editorSelection = (page) => page.evaluate(() => {
    const e = window.qolvApp.editor;
    const { from, to } = e.selection();
    return { text: e.value.slice(from, to), line: e.value.slice(0, from).split('\n').length };
});
async function editSource(page, text) {
    await page.click('#source-editor .cm-content');
    await page.keyboard.press('Control+A');
    await page.keyboard.insertText(text);
}

async function position(page) { return page.textContent('#position'); }

async function main() {
    const server = await serve();
    const browser = await chromium.launch({
        executablePath: process.env.QOLV_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    });
    try {
        await run(browser, server);
        // The browser's own autoplay policy: sound starts with the click on Play.
        const strict = await chromium.launch({
            executablePath: process.env.QOLV_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'],
        });
        try {
            await test('under the default autoplay policy a click on Play starts the sound', async () => {
                const { page, context, problems } = await openPage(strict, server);
                await page.click('#play');
                await page.waitForFunction(() => document.querySelector('#position').textContent !== '00:00', null, { timeout: 10000 });
                check(await page.evaluate(() => window.qolvApp.ctx.state) === 'running', 'the context is not running');
                check(problems.length === 0, problems.join('; '));
                await context.close();
            });
        } finally {
            await strict.close();
        }
    } finally {
        await browser.close();
        server.close();
    }
}

// Renders with the WebAssembly engine under node: `frames` frames, or until the passes end.
function wasmRender(engine, file, { frames, passes, rate }) {
    const song = engine.open(fs.readFileSync(file));
    if (rate && !song.setSampleRate(rate)) throw new Error(`rate ${rate} refused`);
    if (passes) song.setPasses(passes);
    const limit = frames || Infinity;
    const chunks = [];
    let done = 0;
    while (done < limit) {
        const b = song.renderS16(Math.min(44100, limit - done));
        if (!b.length) break;
        chunks.push(b.slice());
        done += b.length / 2;
    }
    song.close();
    const out = new Int16Array(2 * done);
    let at = 0;
    for (const c of chunks) { out.set(c, at); at += c.length; }
    return out;
}

// Renders `frames` frames of a song (a QolvSong) through the worklet's render (renderFloat,
// which takes swaps) and gives back the 16-bit samples (the floats × 32767).
function take(song, frames) {
    const out = new Int16Array(2 * frames);
    let done = 0;
    while (done < frames) {
        const b = song.renderFloat(Math.min(4096, frames - done));
        if (!b.length) break;
        for (let i = 0; i < b.length; i++) out[2 * done + i] = Math.round(b[i] * 32767);
        done += b.length / 2;
    }
    return out.subarray(0, 2 * done);
}

async function engineTests(engine) {
    const builtin = fs.readFileSync(path.join(web, 'song.qolv'));
    const other = fs.readFileSync(path.join(corpus, 'three-tracks-two-patterns.qolv'));

    await test('a jump takes effect when the row playing ends, at row 0 of the order position asked for', () => {
        const song = engine.open(builtin);
        take(song, 1000);
        const before = song.position();
        check(song.jump(3), 'jump refused');
        check(!song.jump(song.orderLength), 'a jump past the order list was taken');
        // Up to the end of the row: still the old position.
        let p = song.position();
        while (p.order === before.order && p.row === before.row) { take(song, 1); p = song.position(); }
        check(p.order === 3 && p.row === 0 && p.passFrame % (song.samplesPerRow + 1) === 0, `after the row: ${JSON.stringify(p)}`);
        song.close();
    });

    await test('a swap lands at the next row at the same place; a jump asked for lands in the new song', () => {
        const plain = take(engine.open(builtin), 30000 + 44100);
        const song = engine.open(builtin);
        const start = take(song, 30000);
        let threw = false;
        try { song.swap(new Uint8Array([1, 2, 3])); } catch (e) { threw = /./.test(e.message); }
        check(threw && !song.swapPending(), 'a bad image was taken for a swap');
        song.swap(other);
        song.jump(1);
        check(song.swapPending(), 'no swap pending');
        const upTo = [];
        while (song.swapPending()) upTo.push(...take(song, 1));
        const p = song.position();
        check(p.order === 1 && p.row === 0, `after the swap: ${JSON.stringify(p)}`);
        // Up to the boundary the old song, frame for frame.
        const before = Int16Array.from([...start, ...upTo.slice(0, upTo.length - 2)]);
        const c = compareSamples(before, plain.subarray(0, before.length));
        check(c.differ === 0, `${c.differ} samples differ before the swap (first at ${c.first >> 1})`);
        song.refreshInfo();
        check(song.tracks === 3 && song.passFrames === engine.open(other).passFrames, `the swapped song has ${song.tracks} tracks`);
        song.close();
    });

    await test('a muted track leaves the mix and runs on unheard; its meter still shows it; the gain scales the output', () => {
        const first = engine.open(builtin);
        const plain = take(first, 44100 * 4);
        // The track sounding loudest in these 4 s.
        const peaks = first.peaks();
        const t = peaks.indexOf(Math.max(...peaks));
        first.close();
        check(peaks[t] > 0, 'nothing sounds in the first 4 s');
        const song = engine.open(builtin);
        check(song.setMute(t, true) && song.isMuted(t), 'mute not taken');
        check(!song.setMute(song.tracks, true), 'a track past the song was muted');
        const muted = take(song, 44100 * 4);
        check(compareSamples(muted, plain).differ > 0, `muting track ${t} changed nothing`);
        const mutedPeaks = song.peaks();
        check(Math.abs(mutedPeaks[t] - peaks[t]) < 1e-6, `the muted track's meter reads ${mutedPeaks[t]}, unmuted ${peaks[t]}`);
        song.close();
        const silent = engine.open(builtin);
        for (let k = 0; k < silent.tracks; k++) silent.setMute(k, true);
        const none = take(silent, 44100 * 4);
        // What is left is the reverb's own constant input, which does not come from the tracks.
        const loudest = (x) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        check(loudest(none) * 100 < loudest(plain), `with every track muted the output reaches ${loudest(none)} (the song ${loudest(plain)})`);
        check(silent.peaks().some((x) => x > 0), 'with every track muted the meters are still');
        silent.close();
        const soft = engine.open(builtin);
        check(!soft.setGainDb(30) && !soft.setGainDb(NaN), 'a gain out of range was taken');
        check(soft.setGainDb(-6), 'gain refused');
        const g = Math.pow(10, -6 / 20);
        const half = take(soft, 44100 * 4);
        // The gain acts on the master bus before the 16-bit conversion: within a step of the
        // output times the gain.
        let bad = 0;
        for (let i = 0; i < half.length; i++) if (Math.abs(half[i] - plain[i] * g) > 1.5) bad++;
        check(bad === 0 && compareSamples(half, plain).differ > 0, `${bad} samples are not the output times ${g}`);
        soft.close();
    });
}


async function songTests(browser, server) {
    const rich = fs.readFileSync(path.join(corpus, 'rich.qolv'));

    await test('an opened image stays when the editor is shown; the editor shows its source as qolv-dump --source writes it', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.setInputFiles('#file', path.join(corpus, 'rich.qolv'));
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of rich\.qolv/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.waitForTimeout(1200); // past the compile delay: nothing may be compiled or swapped
        check(await page.textContent('#song-name') === 'rich.qolv', `the song is now ${await page.textContent('#song-name')}`);
        const image = Buffer.from(await page.evaluate(() => Array.from(window.qolvApp.image)));
        check(image.equals(rich), 'the image playing is not the one opened');
        check(await page.evaluate(() => window.qolvApp.editorImage === null), 'the editor compiled without an edit');
        const dir = fs.mkdtempSync(path.join(shots, 'dump-'));
        execFileSync(dumper, [path.join(corpus, 'rich.qolv'), '--source', '-o', path.join(dir, 'out')]);
        const want = fs.readFileSync(path.join(dir, 'out', 'song.qsong'), 'utf8');
        check(await editorText(page) === want, 'the editor\'s text is not qolv-dump --source\'s');
        const files = fs.readdirSync(path.join(dir, 'out')).filter((f) => f !== 'song.qsong').sort();
        const shown = await page.evaluate(() => Object.keys(window.qolvApp.files).sort());
        check(JSON.stringify(files) === JSON.stringify(shown), `sample files ${shown} against ${files}`);
        for (const f of files) {
            const got = Buffer.from(await page.evaluate((f) => Array.from(window.qolvApp.files[f]), f));
            check(got.equals(fs.readFileSync(path.join(dir, 'out', f))), `${f} differs`);
        }
        fs.rmSync(dir, { recursive: true });
        // Download .wav gives the opened song.
        const [dw] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#download-wav')]);
        const wav = fs.readFileSync(await dw.path());
        const pass = execFileSync(render, [path.join(corpus, 'rich.qolv'), '-o', '-', '--raw'], { maxBuffer: 1 << 30 });
        check(wav.subarray(44).equals(pass), 'Download .wav is not the opened song\'s pass');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('a file opened just after the editor is shown, or while an edit compiles, is the song that stays', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#tab-editor');
        await page.setInputFiles('#file', path.join(corpus, 'rich.qolv'));
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'rich.qolv', null, { timeout: 10000 });
        await page.waitForTimeout(1200);
        check(await page.textContent('#song-name') === 'rich.qolv', `after showing the editor: ${await page.textContent('#song-name')}`);
        // An edit, then another song before its compile ends: the compile result is dropped.
        await page.waitForFunction(() => /The source of rich/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.click('#source-editor .cm-content');
        await page.keyboard.press('Control+End');
        await page.keyboard.insertText('\n; an edit\n');
        await page.waitForTimeout(650); // the compile has been asked for
        await page.setInputFiles('#file', path.join(corpus, 'patch-saw.qolv'));
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'patch-saw.qolv', null, { timeout: 10000 });
        await page.waitForTimeout(1500);
        check(await page.textContent('#song-name') === 'patch-saw.qolv', `after the late compile: ${await page.textContent('#song-name')}`);
        const image = Buffer.from(await page.evaluate(() => Array.from(window.qolvApp.image)));
        check(image.equals(fs.readFileSync(path.join(corpus, 'patch-saw.qolv'))), 'the image playing is not the last one opened');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    const builtin = path.join(web, 'song.qolv');
    await test('a seek to the middle of the pass gives the frames of an exact render from the start (worklet, offline)', async () => {
        const { page, context } = await openPage(browser, server);
        for (const [name, file, url] of [['the built-in song', builtin, 'song.qolv'], ['rich.qolv', path.join(corpus, 'rich.qolv'), 'corpus/rich.qolv']]) {
            const { passFrames } = await page.evaluate(async (url) => {
                const image = new Uint8Array(await (await fetch(url)).arrayBuffer());
                const song = window.qolvApp.probe.open(image);
                const i = song.info();
                song.close();
                return i;
            }, url);
            const from = Math.floor(passFrames / 2) + 77; // not on a row boundary
            const frames = 44100;
            const want = nativeRaw(file, from + frames).subarray(2 * from);
            const b64 = await page.evaluate(async ({ url, frames, from }) => {
                const { renderOffline } = await import('./player.mjs');
                const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
                const image = new Uint8Array(await (await fetch(url)).arrayBuffer());
                const s = await renderOffline(wasm, image, frames, 44100, '', from);
                const bytes = new Uint8Array(s.buffer);
                let bin = '';
                for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
                return btoa(bin);
            }, { url, frames, from });
            const buf = Buffer.from(b64, 'base64');
            const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
            const c = compareSamples(got, want);
            check(got.length === want.length && c.differ === 0, `${name} from frame ${from}: ${c.differ} samples differ (first at ${c.first >> 1})`);
        }
        await context.close();
    });

    await test('the seek bar lands where it is dropped, shows the order positions as ticks, and the link keeps the place', async () => {
        const { page, context, problems } = await openPage(browser, server);
        const info = await page.evaluate(() => window.qolvApp.info);
        const ticks = await page.$$eval('#seek-ticks option', (o) => o.map((x) => Number(x.value)));
        check(ticks.length === info.orderLength && ticks[0] === 0 && ticks.every((t, i) => i === 0 || t > ticks[i - 1]),
            `ticks ${ticks.slice(0, 5)} for ${info.orderLength} order positions`);
        check(Math.abs(Number(await page.getAttribute('#seek', 'max')) - info.passFrames / 44100) < 1e-9, 'the bar is not one pass long');
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        const middle = info.passFrames / 2 / 44100;
        await page.$eval('#seek', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); }, middle);
        const landed = await page.evaluate(() => new Promise((resolve) => {
            window.qolvApp.player.next('seeked').then((m) => resolve(m.position));
        }));
        const want = Math.round(middle * 44100);
        // `want` frames rendered from the start: the position is that of the last of them.
        check(landed.frame === want && landed.passFrame === want - 1, `landed at ${JSON.stringify(landed)}, dropped at frame ${want}`);
        // The order position shown is the one whose tick lies before the place.
        const order = ticks.filter((t) => t * 44100 <= want - 1).length - 1;
        check(landed.order === order, `order ${landed.order} at the middle, the ticks say ${order}`);
        await page.keyboard.press('Escape');
        await page.$eval('#seek', (e, v) => { e.value = String(v); e.dispatchEvent(new Event('change')); }, 12.5);
        await page.waitForFunction(() => /#t=12\.5/.test(location.hash), null, { timeout: 15000 });
        const link = page.url();
        const again = await context.newPage();
        await again.goto(link);
        await settle(again);
        await again.waitForFunction(() => Math.abs(Number(document.querySelector('#seek').value) - 12.5) < 1e-9, null, { timeout: 15000 });
        check(/0:12\.5/.test(await again.textContent('#elapsed')), `elapsed ${await again.textContent('#elapsed')} after opening the link`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('Next pressed three times within a row moves three order positions', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await page.evaluate(() => { window.testReports = []; window.qolvApp.player.on('status', (m) => window.testReports.push(m)); });
        await page.waitForFunction(() => window.testReports.length > 0, null, { timeout: 15000 });
        const before = await page.evaluate(() => window.testReports[window.testReports.length - 1].position.order);
        const n = await page.evaluate(() => window.qolvApp.info.orderLength);
        await page.evaluate(() => { for (let i = 0; i < 3; i++) document.querySelector('#next').click(); });
        await page.waitForFunction((o) => window.testReports.some((m) => m.position.order === o && m.position.row === 0), (before + 3) % n, { timeout: 15000 });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('several files opened together play one after another when Loop is off, and the queue is kept over a reload', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.uncheck('#loop');
        await page.setInputFiles('#file', [path.join(corpus, 'minimal.qolv'), path.join(corpus, 'patch-saw.qolv')]);
        await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 2, null, { timeout: 10000 });
        check(await page.textContent('#song-name') === 'minimal.qolv', 'the first file is not the one playing');
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'patch-saw.qolv' &&
            window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        check(await page.$eval('#queue li:nth-child(2) button', (b) => b.getAttribute('aria-current')) === 'true', 'the queue does not mark the song playing');
        await page.screenshot({ path: path.join(shots, 'player-queue-1280x800.png'), fullPage: true });
        // The queue is kept: a reload comes back with it, at the song playing.
        await page.reload();
        await settle(page);
        check(await page.$$eval('#queue li', (x) => x.map((li) => li.textContent).join(',')) === 'minimal.qolv,patch-saw.qolv', 'the queue is gone after a reload');
        check(await page.textContent('#song-name') === 'patch-saw.qolv', `after the reload: ${await page.textContent('#song-name')}`);
        const kept = Buffer.from(await page.evaluate(() => Array.from(window.qolvApp.image)));
        check(kept.equals(fs.readFileSync(path.join(corpus, 'patch-saw.qolv'))), 'the kept image differs');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('keyboard: Open is a button that opens the file picker; a focused checkbox, slider or tab keeps its keys; tracks count from 1', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.focus('#open');
        const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 10000 }), page.keyboard.press('Enter')]);
        check(chooser.isMultiple(), 'the picker takes one file only');
        await chooser.setFiles(path.join(corpus, 'rich.qolv'));
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'rich.qolv' &&
            window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        // Space on Loop toggles it and does not play.
        await page.keyboard.press('Escape');
        await page.waitForTimeout(200);
        await page.focus('#loop');
        const loop = await page.isChecked('#loop');
        await page.keyboard.press(' ');
        await page.waitForTimeout(400);
        check(await page.isChecked('#loop') !== loop, 'Space did not toggle Loop');
        check(!(await page.evaluate(() => window.qolvApp.playing)), 'Space on Loop started the song');
        // Arrows on the volume slider move the slider, not the song.
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await page.evaluate(() => { window.testJumps = 0; const p = window.qolvApp.player; const send = p.send.bind(p); p.send = (m) => { if (m.type === 'jump') window.testJumps++; send(m); }; });
        await page.focus('#volume');
        const v0 = Number(await page.inputValue('#volume'));
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowRight');
        check(Number(await page.inputValue('#volume')) === v0 + 2, `the slider reads ${await page.inputValue('#volume')} after two steps from ${v0}`);
        check(await page.evaluate(() => window.testJumps) === 0, 'arrows on the slider jumped the song');
        await page.focus('#seek');
        await page.keyboard.press('ArrowLeft');
        check(await page.evaluate(() => window.testJumps) === 0, 'arrows on the seek bar jumped the song');
        // The tabs: arrows move between them and show the view.
        await page.focus('#tab-player');
        await page.keyboard.press('ArrowRight');
        check(await page.evaluate(() => document.activeElement.id) === 'tab-editor', 'focus did not move to the Editor tab');
        check(await page.getAttribute('#tab-editor', 'aria-selected') === 'true' && await page.isVisible('#view-editor'), 'the editor view is not shown');
        check(await page.getAttribute('#tab-player', 'tabindex') === '-1' && await page.getAttribute('#tab-editor', 'tabindex') === '0', 'the tabs\' tab stops are wrong');
        await page.keyboard.press('Home');
        check(await page.isVisible('#view-player'), 'Home did not show the player');
        const labels = await page.$$eval('.meter .label', (l) => l.map((x) => x.textContent));
        check(labels[0] === '1' && labels[labels.length - 1] === String(labels.length), `track labels ${labels.join(',')}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('text has a contrast of 4.5:1 and control borders 3:1 against what is behind them', async () => {
        const { page, context } = await openPage(browser, server);
        for (const view of ['player', 'editor']) {
            await page.click(`#tab-${view}`);
            await page.waitForTimeout(200);
            const bad = await page.evaluate(() => {
                const rgb = (c) => { const m = /rgba?\(([^)]+)\)/.exec(c); if (!m) return null; const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }; };
                const lum = (c) => { const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
                const ratio = (a, b) => { const x = lum(a); const y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
                const behind = (e, self) => { for (let n = self ? e : e.parentElement; n; n = n.parentElement) { const c = rgb(getComputedStyle(n).backgroundColor); if (c && c.a > 0.5) return c; } return { r: 18, g: 21, b: 26 }; };
                const out = [];
                for (const e of document.querySelectorAll('body *')) {
                    if (!e.getClientRects().length || e.closest('[hidden]')) continue;
                    const st = getComputedStyle(e);
                    const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
                    const opacity = Number(st.opacity);
                    if (own && opacity > 0.9) {
                        const r = ratio(rgb(st.color), behind(e, true));
                        if (r < 4.5) out.push(`text of ${e.tagName}#${e.id}.${e.className} ${r.toFixed(2)}`);
                    }
                    if (e.matches('button, textarea, input:not([type=range]):not([type=checkbox]), select') && !e.disabled) {
                        const b = rgb(st.borderTopColor);
                        if (b && b.a > 0 && parseFloat(st.borderTopWidth) > 0) {
                            const r = ratio(b, behind(e, false));
                            if (r < 3) out.push(`border of ${e.tagName}#${e.id}.${e.className} ${r.toFixed(2)}`);
                        }
                    }
                }
                return out;
            });
            check(bad.length === 0, `${view}: ${bad.slice(0, 6).join('; ')}`);
        }
        await context.close();
    });

    await test('the page\'s CSP blocks an injected inline script; file names and engine messages are shown as text', async () => {
        const { page, context } = await openPage(browser, server);
        const blocked = await page.evaluate(() => new Promise((resolve) => {
            document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
            const s = document.createElement('script');
            s.textContent = 'window.injected = 1;';
            document.body.appendChild(s);
            setTimeout(() => resolve(null), 2000);
        }));
        check(blocked && /script-src/.test(blocked) && await page.evaluate(() => window.injected === undefined), `inline script: ${blocked}`);
        const evil = '<img src=x onerror="window.injected=2">.qolv';
        await dropFile(page, evil, Buffer.from('QOLV and then nothing'));
        await page.waitForFunction(() => document.querySelector('#message').classList.contains('error'), null, { timeout: 10000 });
        check((await page.textContent('#message')).startsWith(evil), `message: ${await page.textContent('#message')}`);
        check(await page.$$eval('#message *', (x) => x.length) === 0 && await page.evaluate(() => window.injected === undefined), 'the name went in as markup');
        await context.close();
    });

    await test('?song= responses are limited in size and must be images; reserved characters in a name keep working in the link', async () => {
        for (const [query, reason] of [['?song=huge.qolv', /more than the 67108864/], ['?song=endless.qolv', /more than the 67108864 bytes/],
            ['?song=style.css', /not a qolv song image \(it starts with/]]) {
            const { page, context } = await openPage(browser, server, { query });
            await page.waitForFunction(() => document.querySelector('#message').textContent, null, { timeout: 15000 });
            const text = await page.textContent('#message');
            check(reason.test(text) && (await page.textContent('#song-name')).includes('built-in'), `${query}: ${text}`);
            await context.close();
        }
        fs.mkdirSync(extra, { recursive: true });
        const name = '50% & #1?.qolv';
        fs.writeFileSync(path.join(extra, name), rich);
        const url = `extra/${encodeURIComponent(name)}`;
        const { page, context, problems } = await openPage(browser, server, { query: `?song=${encodeURIComponent(url)}` });
        check(await page.textContent('#song-name') === name, `name shown: ${await page.textContent('#song-name')}`);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await page.keyboard.press(' ');
        await page.waitForFunction(() => /#t=/.test(location.hash), null, { timeout: 15000 });
        check(new URL(page.url()).searchParams.get('song') === url, `the link names ${new URL(page.url()).searchParams.get('song')}`);
        const again = await context.newPage();
        await again.goto(page.url());
        await settle(again);
        check(await again.textContent('#song-name') === name, `the link opens ${await again.textContent('#song-name')}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('the title and the Media Session name the song playing; the session\'s actions drive the player', async () => {
        // The handlers the page gives the Media Session, kept where the test can call them as the
        // system's media keys would.
        const init = () => {
            window.testMedia = {};
            const set = navigator.mediaSession.setActionHandler.bind(navigator.mediaSession);
            navigator.mediaSession.setActionHandler = (action, fn) => { window.testMedia[action] = fn; set(action, fn); };
        };
        const { page, context, problems } = await openPage(browser, server, { query: '?song=corpus/rich.qolv', init });
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        check(await page.title() === 'rich.qolv — qolv', `title ${await page.title()}`);
        check(await page.evaluate(() => navigator.mediaSession.metadata.title) === 'rich.qolv', 'Media Session metadata');
        check(await page.evaluate(() => navigator.mediaSession.playbackState) === 'playing', 'playback state');
        const actions = await page.evaluate(() => Object.keys(window.testMedia).sort().join(' '));
        check(actions === 'nexttrack pause play previoustrack seekbackward seekforward seekto stop', `actions: ${actions}`);
        await page.evaluate(() => window.testMedia.pause({ action: 'pause' }));
        await page.waitForFunction(() => !window.qolvApp.playing && navigator.mediaSession.playbackState === 'paused', null, { timeout: 15000 });
        check(await page.title() === 'qolv — web player', `title when paused: ${await page.title()}`);
        await page.evaluate(() => window.testMedia.seekto({ action: 'seekto', seekTime: 0.25 }));
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.position.frame === 11025, null, { timeout: 15000 });
        await page.evaluate(() => window.testMedia.play({ action: 'play' }));
        await page.waitForFunction(() => window.qolvApp.playing, null, { timeout: 15000 });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('the manifest and the service worker load, the page is cross-origin isolated and reloads offline', async () => {
        const { page, context, problems } = await openPage(browser, server);
        const manifest = await page.evaluate(async () => {
            const href = document.querySelector('link[rel=manifest]').href;
            return (await fetch(href)).json();
        });
        check(manifest.name && manifest.start_url && manifest.display === 'standalone' && manifest.icons.length > 0, `manifest ${JSON.stringify(manifest)}`);
        check(await page.evaluate(() => !!navigator.serviceWorker.controller && window.crossOriginIsolated), 'not controlled by the worker, or not isolated');
        await context.setOffline(true);
        await page.reload();
        await settle(page);
        check((await page.textContent('#song-name')).includes('Harbour Lights'), `offline: ${await page.textContent('#song-name')}`);
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.click('#tab-player');
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await context.setOffline(false);
        check(problems.filter((p) => !/ERR_INTERNET_DISCONNECTED|request failed/.test(p)).length === 0, problems.join('; '));
        await context.close();
    });

    await test('opened from a file:// URL the page says how to serve it', async () => {
        const context = await browser.newContext();
        const page = await context.newPage();
        await page.goto(`file://${path.join(web, 'index.html')}`);
        await page.waitForFunction(() => /served over http/.test(document.querySelector('#song-name').textContent), null, { timeout: 15000 });
        check(/http\.server/.test(await page.textContent('#message')), 'no way to serve it is named');
        await context.close();
    });

    await test('nothing is drawn while stopped or paused', async () => {
        const { page, context } = await openPage(browser, server);
        const frames = () => page.evaluate(() => window.qolvApp.frames || 0);
        await page.waitForTimeout(500);
        const a = await frames();
        await page.waitForTimeout(1000);
        const b = await frames();
        check(b - a === 0, `${b - a} frames drawn in 1 s while stopped`);
        await page.click('#play');
        await page.waitForTimeout(1000);
        const c = await frames();
        check(c - b > 20, `${c - b} frames drawn in 1 s while playing`);
        await page.keyboard.press(' ');
        await page.waitForTimeout(1500);
        const d = await frames();
        await page.waitForTimeout(1000);
        check(await frames() === d, 'frames are drawn while paused');
        await context.close();
    });
}

async function ringTests(browser, server) {
    await test('through the render worker and the ring the worklet plays qolv-render\'s frames, from the start and after a seek', async () => {
        const { page, context } = await openPage(browser, server);
        check(await page.evaluate(() => window.crossOriginIsolated && typeof SharedArrayBuffer === 'function'), 'the page is not isolated');
        for (const [name, file, url, from] of [['the built-in song', path.join(web, 'song.qolv'), 'song.qolv', 0],
            ['gsm-pingpong.qolv', path.join(corpus, 'gsm-pingpong.qolv'), 'corpus/gsm-pingpong.qolv', 0],
            ['the built-in song', path.join(web, 'song.qolv'), 'song.qolv', 1234567]]) {
            const frames = 44100 * 3;
            const want = nativeRaw(file, from + frames).subarray(2 * from);
            const b64 = await page.evaluate(async ({ url, frames, from }) => {
                const { renderOffline } = await import('./player.mjs');
                const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
                const image = new Uint8Array(await (await fetch(url)).arrayBuffer());
                const s = await renderOffline(wasm, image, frames, 44100, '', from, true);
                const bytes = new Uint8Array(s.buffer);
                let bin = '';
                for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
                return btoa(bin);
            }, { url, frames, from });
            const buf = Buffer.from(b64, 'base64');
            const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
            const c = compareSamples(got, want);
            check(got.length === want.length && c.differ === 0, `${name} from ${from}: ${c.differ} samples differ (first at ${c.first >> 1})`);
        }
        await context.close();
    });

    // The page seeks in 44100 Hz frames; at 48000 Hz the library counts output frames: frame
    // 1234567 of the song is output frame 1343746 (1234567 × 48000 / 44100, rounded).
    await test('at 48000 Hz through the render worker and the ring a seek lands where the native library\'s seek to the same time does', async () => {
        const { page, context } = await openPage(browser, server);
        const file = path.join(web, 'song.qolv');
        const frames = 48000 * 2;
        for (const [from, to] of [[0, 0], [1234567, 1343746]]) {
            const out = execFileSync(rateRender, [file, '48000', String(to + frames)], { maxBuffer: 1 << 28 });
            const all = new Int16Array(out.buffer, out.byteOffset, out.length / 2);
            const want = all.subarray(2 * to);
            const b64 = await page.evaluate(async ({ frames, from }) => {
                const { renderOffline } = await import('./player.mjs');
                const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
                const image = new Uint8Array(await (await fetch('song.qolv')).arrayBuffer());
                const s = await renderOffline(wasm, image, frames, 48000, '', from, true);
                const bytes = new Uint8Array(s.buffer);
                let bin = '';
                for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
                return btoa(bin);
            }, { frames, from });
            const buf = Buffer.from(b64, 'base64');
            const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
            const c = compareSamples(got, want);
            console.log(`  from ${from} (output frame ${to}): ${c.differ} of ${want.length} samples differ, by at most ${c.max}`);
            check(want.length === 2 * frames && got.length === want.length, `${got.length / 2} frames, ${want.length / 2} expected`);
            check(c.max <= 1 && c.differ <= want.length / 1000, `from ${from}: ${c.differ} samples differ (first at ${c.first >> 1}, largest ${c.max})`);
        }
        await context.close();
    });

    await test('the render worker\'s pool of WebAssembly threads renders the stress image as qolv-render does', async () => {
        const { page, context } = await openPage(browser, server);
        const stress = path.join(root, 'tests/fixtures/render/stress.qolv');
        const frames = 44100 * 3;
        const want = nativeRaw(stress, frames);
        const r = await page.evaluate(async ({ frames }) => {
            const { QolvPlayer } = await import('./player.mjs');
            const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
            const image = new Uint8Array(await (await fetch('fixture/stress.qolv')).arrayBuffer());
            const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: 44100 });
            const p = await QolvPlayer.create(ctx, wasm, '', { ring: true, ringFrames: frames + 128, ahead: frames + 128, threads: 4, cores: 8 });
            p.node.connect(ctx.destination);
            const load = p.next('load');
            await p.load(image, true);
            const threads = (await load).threads;
            while (p.ring.written < frames) await new Promise((res) => setTimeout(res, 10));
            const b = await ctx.startRendering();
            const out = new Int16Array(2 * frames);
            const l = b.getChannelData(0);
            const rr = b.getChannelData(1);
            for (let i = 0; i < frames; i++) { out[2 * i] = Math.round(l[i] * 32767); out[2 * i + 1] = Math.round(rr[i] * 32767); }
            const bytes = new Uint8Array(out.buffer);
            let bin = '';
            for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return { threads, b64: btoa(bin) };
        }, { frames });
        check(r.threads === 4, `the worker renders with ${r.threads} threads`);
        const buf = Buffer.from(r.b64, 'base64');
        const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
        const c = compareSamples(got, want);
        check(got.length === want.length && c.differ === 0, `${c.differ} samples differ (first at ${c.first >> 1})`);
        await context.close();
    });

    await test('the render worker decides its threads before the first frame, from what the song costs', async () => {
        const { page, context } = await openPage(browser, server);
        const frames = 44100;
        const stress = path.join(root, 'tests/fixtures/render/stress.qolv');
        const want = nativeRaw(stress, frames);
        const r = await page.evaluate(async ({ frames }) => {
            const { QolvPlayer } = await import('./player.mjs');
            const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
            const heavy = new Uint8Array(await (await fetch('fixture/stress.qolv')).arrayBuffer());
            const light = new Uint8Array(await (await fetch('song.qolv')).arrayBuffer());
            const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: 44100 });
            // No count asked for: the worker chooses.
            const p = await QolvPlayer.create(ctx, wasm, '', { ring: true, ringFrames: frames + 128, ahead: frames + 128, cores: 8 });
            p.node.connect(ctx.destination);
            let loaded = p.next('loaded');
            await p.load(light, false);
            const lightThreads = (await loaded).threads;
            loaded = p.next('loaded');
            await p.load(heavy, true);
            const heavyThreads = (await loaded).threads;
            while (p.ring.written < frames) await new Promise((res) => setTimeout(res, 10));
            const b = await ctx.startRendering();
            const out = new Int16Array(2 * frames);
            const l = b.getChannelData(0);
            const rr = b.getChannelData(1);
            for (let i = 0; i < frames; i++) { out[2 * i] = Math.round(l[i] * 32767); out[2 * i + 1] = Math.round(rr[i] * 32767); }
            const bytes = new Uint8Array(out.buffer);
            let bin = '';
            for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return { lightThreads, heavyThreads, b64: btoa(bin) };
        }, { frames });
        check(r.lightThreads === 1, `the built-in song starts on ${r.lightThreads} thread(s)`);
        check(r.heavyThreads === 4, `the stress image starts on ${r.heavyThreads} threads`);
        const buf = Buffer.from(r.b64, 'base64');
        const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
        const c = compareSamples(got, want);
        check(got.length === want.length && c.differ === 0,
            `the measure leaves the song at its start: ${c.differ} samples differ (first at ${c.first >> 1})`);
        await context.close();
    });

    await test('the isolated page plays through the worker and counts the quanta the ring runs short as underruns', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        check(await page.evaluate(() => !!window.qolvApp.player.worker), 'no render worker');
        check(/Rendered ahead in a worker/.test(await page.textContent('#rate')), `rate: ${await page.textContent('#rate')}`);
        const before = await page.evaluate(() => window.qolvApp.player.ring.underruns);
        // The worker gone, the ring runs dry while the worklet plays on.
        await page.evaluate(() => window.qolvApp.player.worker.terminate());
        await page.waitForFunction((b) => window.qolvApp.player.ring.underruns > b + 10 && !document.querySelector('#overload').hidden, before, { timeout: 15000 });
        const text = await page.textContent('#overload');
        check(/^! \d+ underruns$/.test(text), `marker: ${text}`);
        await page.screenshot({ path: path.join(shots, 'player-underruns-1280x800.png') });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('without cross-origin isolation the page renders in the audio thread and says so', async () => {
        const context = await browser.newContext({ serviceWorkers: 'block', viewport: { width: 1280, height: 800 } });
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        await page.waitForFunction(() => window.qolvApp && window.qolvApp.info !== null, null, { timeout: 20000 });
        check(!(await page.evaluate(() => window.crossOriginIsolated)), 'isolated without the service worker');
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        check(await page.evaluate(() => !window.qolvApp.player.worker), 'a render worker without shared memory');
        check(/one thread: this page is not cross-origin isolated/.test(await page.textContent('#rate')), `rate: ${await page.textContent('#rate')}`);
        await context.close();
    });
}

async function editsTests(browser, server) {
    await test('the editor\'s text is kept in local storage, and leaving with edits asks first', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.click('#source-editor .cm-content');
        await page.keyboard.press('Control+End');
        await page.keyboard.insertText('\n; kept over a reload\n');
        const edited = await editorText(page);
        // Leaving now asks.
        const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.type()); await d.dismiss(); }));
        await page.close({ runBeforeUnload: true });
        check(await Promise.race([asked, new Promise((r) => setTimeout(() => r('none'), 5000))]) === 'beforeunload', 'leaving with edits did not ask');
        // The page still stands (the question was answered "stay"): reload it without asking.
        const again = await context.newPage();
        await again.goto(page.url());
        await settle(again);
        await again.click('#tab-editor');
        await again.waitForSelector('#restore:not([hidden])', { timeout: 15000 });
        check(await editorText(again) !== edited, 'the editor did not show the song\'s own source');
        await again.click('#restore');
        check(await editorText(again) === edited, 'the restored text is not the edited one');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });
}

async function patternTests(browser, server) {
    await test('the pattern view shows the pattern heard, its highlighted row follows order:row, muted tracks are greyed, a cell leads to its source line', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        const seen = new Set();
        for (let i = 0; i < 12; i++) {
            await page.waitForTimeout(150);
            // Read in one go: the view and the readout are drawn in the same frame.
            const s = await page.evaluate(() => {
                const now = document.querySelectorAll('#pattern-view tr.now');
                return { now: now.length, row: now.length ? Number(now[0].dataset.row) : -1, position: document.querySelector('#position').textContent,
                    pattern: document.querySelector('#pattern').textContent, caption: document.querySelector('#pattern-view .pattern-caption').textContent };
            });
            const [, row] = s.position.split(':').map(Number);
            const pattern = /pattern (\d+)/.exec(s.pattern)[1];
            check(s.now === 1 && s.row === row, `highlighted row ${s.row} (${s.now} marked) at ${s.position}`);
            check(s.caption.startsWith(`pattern ${pattern} `), `the view shows "${s.caption}" while ${s.pattern} is heard`);
            seen.add(s.row);
        }
        check(seen.size >= 4, `the highlight stood still: rows ${[...seen]}`);
        // The marked row is inside the view's box.
        const inView = await page.evaluate(() => {
            const box = document.querySelector('#pattern-view').getBoundingClientRect();
            const r = document.querySelector('#pattern-view tr.now').getBoundingClientRect();
            return r.top >= box.top && r.bottom <= box.bottom;
        });
        check(inView, 'the row heard is scrolled out of the view');
        // The same cells as the source's grid line for that row.
        const source = await editorText(page);
        const cell = await page.evaluate(() => {
            const td = [...document.querySelectorAll('#pattern-view td[data-line]')].find((x) => /[A-G]-\d/.test(x.textContent));
            return { text: td.textContent, line: Number(td.dataset.line), track: [...td.parentElement.children].indexOf(td) - 1, row: Number(td.parentElement.dataset.row) };
        });
        const line = source.split('\n')[cell.line - 1];
        check(new RegExp(`^0*${cell.row}\\s*\\|`).test(line) && line.split('|')[cell.track + 1].trim().replace(/\s+/g, ' ') === cell.text,
            `cell ${cell.text} (row ${cell.row}, track ${cell.track + 1}) against source line ${cell.line}: ${line}`);
        // A muted track's column is greyed.
        await (await page.$$('.meter'))[cell.track].click();
        check(await page.evaluate((t) => [...document.querySelectorAll('#pattern-view tbody tr')].every((tr) => tr.children[t + 1].classList.contains('muted')), cell.track),
            'the muted track is not greyed');
        await page.screenshot({ path: path.join(shots, 'player-pattern-1280x800.png') });
        await (await page.$$('.meter'))[cell.track].click();
        // Clicking the cell: the editor, with the cell's text selected on its line.
        await page.keyboard.press(' ');
        await page.click(`#pattern-view tr[data-row="${cell.row}"] td:nth-child(${cell.track + 2})`);
        check(await page.isVisible('#view-editor'), 'the editor is not shown');
        const sel = await editorSelection(page);
        check(sel.line === cell.line && sel.text.replace(/\s+/g, ' ') === cell.text, `selected ${JSON.stringify(sel)} for ${JSON.stringify(cell)}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });
}

async function editorTests(browser, server) {
    await test('the code editor highlights the syntax, marks the compile error, completes names from the compiler\'s tables and folds blocks', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of/.test(document.querySelector('#compile-status').textContent) && window.qolvApp.names, null, { timeout: 20000 });
        check(await page.$$eval('.cm-lineNumbers .cm-gutterElement', (x) => x.length) > 10, 'no line numbers');
        // Keywords, comments and notes are drawn apart from plain text.
        const colors = await page.evaluate(() => {
            const spans = [...document.querySelectorAll('.cm-line span')];
            const of = (re) => { const s = spans.find((x) => re.test(x.textContent)); return s ? getComputedStyle(s).color + (getComputedStyle(s).fontStyle === 'italic' ? ' italic' : '') : null; };
            return { keyword: of(/^(song|track|instrument)$/), comment: of(/^;/), number: of(/^\d+$/), field: of(/^(tempo|rowsPerBeat|masterVolume)$/),
                plain: getComputedStyle(document.querySelector('.cm-content')).color };
        });
        check(Object.values(colors).every(Boolean) && new Set(Object.values(colors)).size === 5 && /italic/.test(colors.comment),
            `highlighting: ${JSON.stringify(colors)}`);
        // Completion at the start of a line in the song block: the song fields of the compiler's table.
        const source = await editorText(page);
        const songLine = source.split('\n').findIndex((l) => /^song\b/.test(l)) + 1;
        await page.evaluate((n) => {
            const v = window.qolvApp.editor.view;
            const line = v.state.doc.line(n);
            v.dispatch({ selection: { anchor: line.to } });
            v.focus();
        }, songLine);
        await page.keyboard.press('End');
        await page.keyboard.press('Enter');
        await page.keyboard.type('  reverb');
        await page.waitForSelector('.cm-tooltip-autocomplete li', { timeout: 15000 });
        const offered = (await page.$$eval('.cm-tooltip-autocomplete li', (x) => x.map((li) => li.textContent.trim()))).sort();
        const table = (await page.evaluate(() => window.qolvApp.names.song)).filter((n) => n.startsWith('reverb')).sort();
        check(table.length > 1 && JSON.stringify(offered) === JSON.stringify(table), `offered ${offered} against the table's ${table}`);
        await page.keyboard.press('Escape');
        // The error: marked at its line and column, to the end of the word there.
        await editSource(page, source.replace(/^(\s*)tempo\s+\d+/m, '$1tempo fast'));
        await page.waitForFunction(() => document.querySelector('#compile-status').classList.contains('error'), null, { timeout: 20000 });
        await page.click('#goto-error'); // the editor draws what is in view: the error's line
        await page.waitForSelector('.cm-error-mark', { timeout: 15000 });
        check(await page.$eval('.cm-error-mark', (e) => e.textContent) === 'fast', 'the mark is not on the wrong value');
        const marker = await page.$$eval('.cm-error-marker', (x) => x.map((m) => m.title));
        check(marker.length === 1 && /expected tempo/.test(marker[0]), `gutter markers: ${marker}`);
        await page.screenshot({ path: path.join(shots, 'editor-error-marked-1280x800.png') });
        // Folding a pattern block hides its rows and leaves the text as it was.
        await editSource(page, source);
        const patternLine = source.split('\n').findIndex((l) => /^pattern\b/.test(l)) + 1;
        const rows = source.split('\n').slice(patternLine).findIndex((l) => /^end\b/.test(l));
        await page.evaluate((n) => {
            const v = window.qolvApp.editor.view;
            v.dispatch({ selection: { anchor: v.state.doc.line(n).from }, scrollIntoView: true });
            v.focus();
        }, patternLine);
        // The fold marker in the gutter beside the pattern's first line.
        const foldAt = await page.evaluate((n) => {
            const v = window.qolvApp.editor.view;
            const top = v.lineBlockAt(v.state.doc.line(n).from).top + v.documentTop;
            const els = [...document.querySelectorAll('.cm-foldGutter .cm-gutterElement')];
            const i = els.findIndex((e) => Math.abs(e.getBoundingClientRect().top - top) < 2);
            if (i >= 0) els[i].id = 'test-fold';
            return i;
        }, patternLine);
        check(foldAt >= 0, 'no fold marker beside the pattern line');
        await page.click('#test-fold span');
        await page.waitForSelector('.cm-foldPlaceholder', { timeout: 15000 });
        check(await editorText(page) === source, 'folding changed the text');
        const folds = await page.evaluate(() => window.qolvApp.editor.folds());
        check(folds.length === 1 && folds[0].from === patternLine && folds[0].to === patternLine + rows,
            `folds ${JSON.stringify(folds)} for the pattern at line ${patternLine} with ${rows} lines before its end`);
        await page.screenshot({ path: path.join(shots, 'editor-folded-1280x800.png') });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });
}

async function run(browser, server) {
    await editorTests(browser, server);
    await editsTests(browser, server);
    await patternTests(browser, server);
    await songTests(browser, server);
    await ringTests(browser, server);
    const engine = await QolvEngine.fromBytes(fs.readFileSync(path.join(web, 'qolv-engine.wasm')));
    await engineTests(engine);
    const all = fs.readdirSync(corpus).filter((f) => f.endsWith('.qolv')).map((f) => [f, path.join(corpus, f), 20])
        .concat([['stress.qolv', path.join(root, 'tests/fixtures/render/stress.qolv'), 3],
            ['the built-in song', path.join(web, 'song.qolv'), 20]]);
    for (const [name, file, seconds] of all) {
        await test(`the WebAssembly engine renders ${name} as qolv-render does (${seconds} s${seconds >= 20 ? ', and two passes' : ''})`, () => {
            const frames = 44100 * seconds;
            let c = compareSamples(wasmRender(engine, file, { frames }), nativeRaw(file, frames));
            check(c.length === 2 * frames && c.differ === 0, `${seconds} s: ${c.length / 2} frames, ${c.differ} samples differ (first at frame ${c.first >> 1}, largest ${c.max})`);
            if (seconds < 20) return;
            const want = execFileSync(render, [file, '-o', '-', '--raw', '--loops', '2'], { maxBuffer: 1 << 30 });
            const got = wasmRender(engine, file, { passes: 2 });
            c = compareSamples(got, new Int16Array(want.buffer, want.byteOffset, want.length / 2));
            check(got.length * 2 === want.length && c.differ === 0, `two passes: ${got.length / 2} frames of ${want.length / 4}, ${c.differ} samples differ`);
        });
    }

    // libsoxr is built here from the same source in portable C, natively it picks its SIMD
    // cores at run time: the FFTs round differently, so the 16-bit samples may differ by a step
    // where a value lies next to a rounding boundary.
    for (const [name, file] of [['the built-in song', path.join(web, 'song.qolv')],
        ['gsm-pingpong.qolv', path.join(corpus, 'gsm-pingpong.qolv')]]) {
        for (const rate of [48000, 22050]) {
            await test(`at ${rate} Hz the WebAssembly library renders ${name} as the native library does, within one step`, () => {
                const frames = rate * 5;
                const out = execFileSync(rateRender, [file, String(rate), String(frames)], { maxBuffer: 1 << 28 });
                const want = new Int16Array(out.buffer, out.byteOffset, out.length / 2);
                const c = compareSamples(wasmRender(engine, file, { frames, rate }), want);
                console.log(`  ${name} at ${rate}: ${c.differ} of ${want.length} samples differ, by at most ${c.max}`);
                check(want.length === 2 * frames && c.length === want.length, `${c.length / 2} frames of ${frames}`);
                check(c.max <= 1 && c.differ <= want.length / 1000, `${c.differ} samples differ (first at frame ${c.first >> 1}, largest ${c.max})`);
            });
        }
    }

    await test('the built-in image from the WebAssembly compiler equals the native build\'s', async () => {
        const a = fs.readFileSync(path.join(web, 'song.qolv'));
        const b = fs.readFileSync(nativeSong);
        check(a.equals(b), `images differ (${a.length} and ${b.length} bytes)`);
    });

    await test('the page loads without console errors and shows the built-in song', async () => {
        const { page, context, problems } = await openPage(browser, server);
        check((await page.textContent('#song-name')).includes('Harbour Lights'), 'song name missing');
        check(/16 tracks|\d+ tracks/.test(await page.textContent('#song-facts')), 'song facts missing');
        check((await page.$$('.meter')).length > 0, 'no track meters');
        await page.waitForTimeout(300);
        check(problems.length === 0, problems.join('; '));
        await page.screenshot({ path: path.join(shots, 'player-1280x800.png') });
        await context.close();
    });

    await test('play advances the position line and elapsed time; keys pause, jump and stop', async () => {
        const { page, context, problems } = await openPage(browser, server);
        check(await position(page) === '00:00', 'position before play is not 00:00');
        await page.click('#play');
        await page.waitForFunction(() => document.querySelector('#position').textContent !== '00:00', null, { timeout: 10000 });
        const first = await position(page);
        await page.waitForFunction((p) => document.querySelector('#position').textContent !== p, first, { timeout: 10000 });
        const second = await position(page);
        check(second > first, `position went from ${first} to ${second}`);
        check(await page.textContent('#elapsed') !== '0:00.0', 'elapsed time did not move');
        check(await page.getAttribute('#play', 'aria-label') === 'Pause', 'play button does not offer Pause');
        // Right arrow: the next order position at the next row.
        const orderBefore = Number((await position(page)).split(':')[0]);
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction((o) => Number(document.querySelector('#position').textContent.split(':')[0]) === o + 1,
            orderBefore, { timeout: 15000 });
        // Left arrow: back to the one before.
        await page.keyboard.press('ArrowLeft');
        await page.waitForFunction((o) => Number(document.querySelector('#position').textContent.split(':')[0]) === o,
            orderBefore, { timeout: 15000 });
        // Up and down arrows: the volume.
        const gain = () => page.evaluate(() => window.qolvApp.gain.gain.value);
        const g0 = await gain();
        await page.keyboard.press('ArrowDown');
        const g1 = await gain();
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('ArrowUp');
        const g2 = await gain();
        check(g1 < g0 && g2 > g0, `volume keys: gain ${g0} then ${g1} then ${g2}`);
        // Space pauses: the position stands still.
        await page.keyboard.press(' ');
        await page.waitForTimeout(200);
        const paused = await position(page);
        await page.waitForTimeout(400);
        check(await position(page) === paused, 'position moved while paused');
        // Escape stops and returns to the start.
        await page.keyboard.press(' ');
        await page.waitForTimeout(200);
        await page.keyboard.press('Escape');
        await page.waitForTimeout(300);
        check(await position(page) === '00:00', `after Escape the position is ${await position(page)}`);
        check(await page.getAttribute('#play', 'aria-label') === 'Play', 'after Escape the button does not offer Play');
        const rate = await page.textContent('#rate');
        check(/Output \d+ Hz/.test(rate), `no output rate statement: ${rate}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('clicking a track meter mutes the track in the engine; the muted track\'s meter still moves; clicking again unmutes it', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        // The worklet's reports as they come (the page clears the peaks it has drawn).
        await page.evaluate(() => {
            window.testReports = [];
            window.qolvApp.player.on('status', (m) => window.testReports.push(m));
        });
        const loudest = () => page.evaluate(() => {
            const r = window.testReports.slice(-10);
            const peak = (t) => Math.max(0, ...r.map((m) => m.peaks[t] || 0));
            let best = 0;
            for (let t = 1; t < window.qolvApp.meters.length; t++) if (peak(t) > peak(best)) best = t;
            return { track: best, peak: peak(best) };
        });
        await page.waitForFunction(() => window.testReports.length >= 10, null, { timeout: 10000 });
        const { track: t, peak } = await loudest();
        check(peak > 0, 'no track sounds');
        const meters = await page.$$('.meter');
        await meters[t].click();
        await page.waitForFunction((t) => window.testReports.some((m) => m.mutes[t] === true), t, { timeout: 15000 });
        check(await meters[t].evaluate((b) => b.classList.contains('muted')), 'meter not shown muted');
        // Muted in the library, and measured still: reports after the mute with the track sounding.
        await page.evaluate(() => { window.testReports = []; });
        await page.waitForFunction((t) => window.testReports.filter((m) => m.mutes[t] && m.peaks[t] > 0).length >= 3, t,
            { timeout: 15000 }).catch(() => {});
        const still = await page.evaluate((t) => window.testReports.filter((m) => m.mutes[t] && m.peaks[t] > 0).length, t);
        check(still >= 3, `the muted track ${t}'s meter does not move (${still} reports with a peak)`);
        const height = await meters[t].evaluate((b) => parseFloat(b.querySelector('.fill').style.height));
        check(height > 0, `the muted meter is drawn empty (${height} %)`);
        await page.screenshot({ path: path.join(shots, 'player-playing-1280x800.png') });
        await meters[t].click();
        await page.waitForFunction((t) => window.testReports.length && window.testReports[window.testReports.length - 1].mutes[t] === false,
            t, { timeout: 15000 });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    const images = [
        ['the built-in song', path.join(web, 'song.qolv')],
        ['rich.qolv', path.join(corpus, 'rich.qolv')],
        ['gsm-pingpong.qolv', path.join(corpus, 'gsm-pingpong.qolv')],
    ];
    const { page: renderPage, context: renderContext } = await openPage(browser, server);
    for (const [name, file] of images) {
        await test(`the worklet's first ${Seconds} s of ${name} in an OfflineAudioContext equal qolv-render --raw`, async () => {
            const want = nativeRaw(file, Frames);
            const b64 = await renderPage.evaluate(async ({ url, frames }) => {
                const { renderOffline } = await import('./player.mjs');
                const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
                const image = new Uint8Array(await (await fetch(url)).arrayBuffer());
                const s = await renderOffline(wasm, image, frames, 44100);
                const bytes = new Uint8Array(s.buffer);
                let bin = '';
                for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
                return btoa(bin);
            }, { url: file.startsWith(corpus) ? `corpus/${path.basename(file)}` : 'song.qolv', frames: Frames });
            const buf = Buffer.from(b64, 'base64');
            const got = new Int16Array(buf.buffer, buf.byteOffset, buf.length / 2);
            check(got.length === want.length, `length ${got.length}, expected ${want.length}`);
            const c = compareSamples(got, want);
            check(c.differ === 0, `${c.differ} samples differ, first at frame ${c.first >> 1}, largest difference ${c.max}`);
        });
    }

    // The page at 48000 Hz: the library resamples (libsoxr compiled into the WebAssembly
    // engine); the worklet's floats are the 16-bit samples / 32767 of the native library at
    // the same rate.
    for (const [name, file] of [['the built-in song', 'song.qolv'], ['gsm-pingpong.qolv', 'corpus/gsm-pingpong.qolv']]) {
        await test(`the worklet's first 3 s of ${name} in an OfflineAudioContext at 48000 Hz equal the native library's at 48000 Hz`, async () => {
            const frames = 48000 * 3;
            const local = file.startsWith('corpus/') ? path.join(corpus, path.basename(file)) : path.join(web, file);
            const out = execFileSync(rateRender, [local, '48000', String(frames)], { maxBuffer: 1 << 28 });
            const want = new Int16Array(out.buffer, out.byteOffset, out.length / 2);
            const image = Array.from(fs.readFileSync(local));
            const got = await renderPage.evaluate(async ({ frames, image }) => {
                const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: 48000 });
                const { QolvPlayer } = await import('./player.mjs');
                const wasm = await (await fetch('qolv-engine.wasm')).arrayBuffer();
                const p = await QolvPlayer.create(ctx, wasm);
                p.node.connect(ctx.destination);
                await p.load(new Uint8Array(image), true);
                const b = await ctx.startRendering();
                return [Array.from(b.getChannelData(0)), Array.from(b.getChannelData(1))];
            }, { frames, image });
            check(want.length === 2 * frames, `the native render gave ${want.length / 2} frames`);
            let differ = 0;
            let max = 0;
            let first = -1;
            let energy = 0;
            for (let i = 0; i < frames; i++) {
                for (let c = 0; c < 2; c++) {
                    const w = Math.fround(want[2 * i + c] / 32767);
                    energy += w * w;
                    const d = Math.abs(got[c][i] - w) * 32767;
                    if (d > 0) { differ++; if (first < 0) first = i; }
                    max = Math.max(max, d);
                }
            }
            console.log(`  ${name} at 48000 Hz: ${differ} of ${2 * frames} samples differ from the native library's, by at most ${max.toFixed(3)} steps`);
            check(energy > 1, 'the reference is silent');
            // Within one step, as the node test above allows (native libsoxr may take its SIMD cores).
            check(max <= 1 && differ <= frames / 500, `${differ} samples differ, first at frame ${first}, largest ${max} steps`);
        });
    }
    await renderContext.close();

    await test('a context at 48000 Hz plays through the resampler and says so', async () => {
        const { page, context, problems } = await openPage(browser, server, { query: '?rate=48000' });
        await page.click('#play');
        await page.waitForFunction(() => document.querySelector('#position').textContent !== '00:00', null, { timeout: 10000 });
        const rate = await page.textContent('#rate');
        check(/Output 48000 Hz: resampled from the engine's 44100 Hz by a libsoxr resampler in the library/.test(rate), `rate statement: ${rate}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('served by python3 -m http.server the page loads and plays', async () => {
        const py = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'], { cwd: web, stdio: ['ignore', 'pipe', 'pipe'] });
        try {
            const port = await new Promise((resolve, reject) => {
                let text = '';
                const timer = setTimeout(() => reject(new Error(`no port from http.server: ${text}`)), 10000);
                py.stdout.on('data', (d) => {
                    text += d;
                    const m = /port (\d+)/.exec(text);
                    if (m) { clearTimeout(timer); resolve(Number(m[1])); }
                });
            });
            const { page, context, problems } = await openPage(browser, { address: () => ({ port }) });
            await page.click('#play');
            await page.waitForFunction(() => document.querySelector('#position').textContent !== '00:00', null, { timeout: 10000 });
            check(problems.length === 0, problems.join('; '));
            await context.close();
        } finally {
            py.kill();
        }
    });

    await test('?song=URL opens that image', async () => {
        const { page, context, problems } = await openPage(browser, server, { query: '?song=corpus/rich.qolv' });
        check((await page.textContent('#song-name')) === 'rich.qolv', `song name is ${await page.textContent('#song-name')}`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('?song= naming a missing file or a bad image says why, and the built-in song is ready', async () => {
        for (const [query, reason] of [['?song=corpus/no-such.qolv', /404/], ['?song=index.html', /index\.html: .+/]]) {
            const { page, context } = await openPage(browser, server, { query });
            const text = await page.textContent('#message');
            check(reason.test(text) && (await page.getAttribute('#message', 'class')).includes('error'), `message for ${query}: ${text}`);
            check((await page.textContent('#song-name')).includes('Harbour Lights'), `song for ${query}: ${await page.textContent('#song-name')}`);
            await context.close();
        }
    });

    await test('the editor shows a compile error with its line:column, and the fixed source swaps in while playing', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.screenshot({ path: path.join(shots, 'editor-1280x800.png') });
        const source = await editorText(page);
        const m = /^(\s*)tempo\s+(\d+)/m.exec(source);
        check(m, 'the built-in source has no tempo line');
        const line = source.slice(0, m.index).split('\n').length;
        const broken = source.replace(/^(\s*)tempo\s+\d+/m, '$1tempo fast');
        await editSource(page, broken);
        await page.waitForFunction(() => document.querySelector('#compile-status').classList.contains('error'), null, { timeout: 20000 });
        const error = await page.textContent('#compile-status');
        check(error.startsWith(`${line}:`) && /tempo/.test(error), `error shown: ${error}`);
        check(await page.evaluate(() => window.qolvApp.status.playing), 'the old song stopped on the error');
        // The place in the message selects the text from the column to the end of the line.
        await page.click('#goto-error');
        const sel = (await editorSelection(page)).text;
        check(sel === 'fast', `the place selects '${sel}'`);
        await page.screenshot({ path: path.join(shots, 'editor-error-1280x800.png') });
        const fixed = source.replace(/^(\s*)tempo\s+\d+/m, '$1tempo 140');
        await editSource(page, fixed);
        await page.waitForFunction(() => /swapped in at/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        check(await page.evaluate(() => window.qolvApp.info.tempo) === 140, 'the new song is not the one playing');
        const before = await position(page);
        await page.waitForFunction((p) => document.querySelector('#position').textContent !== p, before, { timeout: 15000 });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('Download .qolv gives the compiled image and Download .wav the render of one pass', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        const [dq] = await Promise.all([page.waitForEvent('download'), page.click('#download-qolv')]);
        const qolv = fs.readFileSync(await dq.path());
        check(qolv.equals(fs.readFileSync(nativeSong)), 'downloaded image differs from the native compile');
        const [dw] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#download-wav')]);
        const wav = fs.readFileSync(await dw.path());
        const want = execFileSync(render, [nativeSong, '-o', '-', '--raw'], { maxBuffer: 1 << 30 });
        check(wav.length === 44 + want.length, `WAV of ${wav.length} bytes, expected ${44 + want.length}`);
        check(wav.subarray(44).equals(want), 'WAV samples differ from qolv-render');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('a .qolv opens by the file picker and by drag and drop', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.setInputFiles('#file', path.join(corpus, 'patch-saw.qolv'));
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'patch-saw.qolv', null, { timeout: 10000 });
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
        await dropFile(page, 'rich.qolv', fs.readFileSync(path.join(corpus, 'rich.qolv')));
        await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'rich.qolv', null, { timeout: 10000 });
        // Not an image: the reason is shown and the song stays.
        await dropFile(page, 'broken.qolv', Buffer.from('QOLV but not really'));
        await page.waitForFunction(() => document.querySelector('#message').classList.contains('error'), null, { timeout: 10000 });
        check((await page.textContent('#message')).startsWith('broken.qolv: '), `message: ${await page.textContent('#message')}`);
        check(await page.textContent('#song-name') === 'rich.qolv', 'a bad image replaced the song');
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('with loop off the song ends after one pass and Play starts it again', async () => {
        const { page, context, problems } = await openPage(browser, server, { query: '?song=corpus/minimal.qolv' });
        await page.uncheck('#loop');
        await page.click('#play');
        // One pass of minimal.qolv is under half a second.
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.ended, null, { timeout: 10000 });
        check(await page.getAttribute('#play', 'aria-label') === 'Play', 'the button does not offer Play at the end');
        await page.click('#play');
        await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing && !window.qolvApp.status.ended, null, { timeout: 10000 });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('a sample file dropped on the editor is used by the source that names it', async () => {
        const { page, context, problems } = await openPage(browser, server);
        await page.click('#tab-editor');
        await editSource(page, BlipSource);
        await page.waitForFunction(() => document.querySelector('#compile-status').classList.contains('error'), null, { timeout: 20000 });
        const error = await page.textContent('#compile-status');
        check(/^7:5: .*blip\.wav/.test(error), `error shown: ${error}`);
        const dir = fs.mkdtempSync(path.join(shots, 'blip-'));
        fs.writeFileSync(path.join(dir, 'song.qsong'), BlipSource);
        fs.writeFileSync(path.join(dir, 'blip.wav'), blipWav());
        execFileSync(compiler, [path.join(dir, 'song.qsong'), '-o', path.join(dir, 'native.qolv')]);
        await dropFile(page, 'blip.wav', blipWav());
        await page.waitForFunction(() => /Compiled/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        check((await page.textContent('#file-list')).includes('blip.wav'), 'the file is not listed');
        const image = Buffer.from(await page.evaluate(() => Array.from(window.qolvApp.editorImage)));
        check(image.equals(fs.readFileSync(path.join(dir, 'native.qolv'))), 'the image differs from qolv-compile\'s');
        fs.rmSync(dir, { recursive: true });
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });

    await test('screenshots at phone width', async () => {
        const { page, context, problems } = await openPage(browser, server, { viewport: { width: 390, height: 844 } });
        await page.click('#play');
        await page.waitForTimeout(1500);
        await page.screenshot({ path: path.join(shots, 'player-390x844.png') });
        await page.click('#tab-editor');
        await page.waitForFunction(() => /The source of|Compiled|swapped/.test(document.querySelector('#compile-status').textContent), null, { timeout: 20000 });
        await page.screenshot({ path: path.join(shots, 'editor-390x844.png') });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        check(overflow <= 0, `the page is ${overflow} px wider than the window`);
        check(problems.length === 0, problems.join('; '));
        await context.close();
    });
}

main().then(() => {
    const passed = results.filter(Boolean).length;
    const failed = results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
}).catch((err) => {
    console.log(`FAIL - the browser tests did not run: ${err && err.stack ? err.stack : err}`);
    const passed = results.filter(Boolean).length;
    console.log(`${passed} passed, ${results.length - passed + 1} failed`);
    process.exit(1);
});
