// Measures what playing a song costs the browser's threads: plays it for a while in Debian's
// headless Chromium and reads each thread's CPU time from /proc before and after.
//   node cpu.mjs [SECONDS] [QUERY]   (QOLV_WEB = the built page; QUERY e.g. "?song=x.qolv")
// Prints one line per busy thread: its name, its share of one core over the time played.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const web = process.env.QOLV_WEB;
const seconds = Number(process.argv[2] || 20);
const query = process.argv[3] || '';
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript',
    '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json' };
const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(web, path.normalize(p === '/' ? '/index.html' : p));
    fs.readFile(file, (err, data) => {
        if (err || !file.startsWith(web)) { res.writeHead(404); res.end(); return; }
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        res.end(data);
    });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

// Every thread of every process below `root`: {key: [name, ticks]}.
function threads(root) {
    const out = {};
    const walk = (pid) => {
        let tasks = [];
        try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { return; }
        for (const tid of tasks) {
            try {
                const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
                const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
                const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
                out[`${pid}/${tid}`] = [name, Number(f[11]) + Number(f[12])];
            } catch (e) { /* gone */ }
            try {
                for (const c of fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/)) if (c) walk(c);
            } catch (e) { /* none */ }
        }
    };
    walk(root);
    return out;
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
const page = await (await browser.newContext()).newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/${query}`);
await page.waitForFunction(() => window.qolvApp && window.qolvApp.info && window.qolvApp.serviceWorkerState &&
    window.qolvApp.serviceWorkerState !== 'reloading', null, { timeout: 30000 });
await page.waitForTimeout(1000);
await page.click('#play');
await page.waitForFunction(() => window.qolvApp.status && window.qolvApp.status.playing, null, { timeout: 10000 });
await page.waitForTimeout(1000);
const root = process.pid; // the browser runs below this process
const before = threads(root);
const t0 = Date.now();
await page.waitForTimeout(1000 * seconds);
const after = threads(root);
const wall = (Date.now() - t0) / 1000;
const hz = 100; // USER_HZ
const facts = await page.evaluate(() => ({ worker: !!window.qolvApp.player.worker, rate: window.qolvApp.ctx.sampleRate,
    underruns: window.qolvApp.player.ring ? window.qolvApp.player.ring.underruns : 0, load: window.qolvApp.load,
    threads: window.qolvApp.threads, rateText: document.querySelector("#rate").textContent }));
const rows = Object.entries(after).map(([k, [name, t]]) => [name, (t - (before[k] ? before[k][1] : 0)) / hz / wall])
    .filter(([, share]) => share >= 0.001).sort((a, b) => b[1] - a[1]);
console.log(`played ${wall.toFixed(1)} s at ${facts.rate} Hz, render worker: ${facts.worker}, underruns: ${facts.underruns}` +
    `, render threads: ${facts.threads || 1}` + (facts.load ? `, the engine ${(100 * facts.load).toFixed(1)} % of real time in the worker` : ''));
for (const [name, share] of rows) console.log(`${(100 * share).toFixed(2).padStart(7)} %  ${name}`);
await browser.close();
server.close();
