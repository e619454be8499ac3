// The page's service worker: keeps the page, its scripts, the .wasm modules and the built-in
// song in a cache so that the page reloads offline, and serves every response of the page's
// origin with the headers of cross-origin isolation (COOP/COEP), which a plain static host does
// not send and which the page needs for shared memory between its render workers and the
// audio thread.
'use strict';
const Cache = 'qolv-v1';
const Files = ['./', 'index.html', 'style.css', 'boot.js', 'app.mjs', 'engine.mjs', 'player.mjs',
    'worklet.mjs', 'host.mjs', 'ring.mjs', 'render-worker.mjs', 'pattern.mjs', 'editor.js', 'worker.js', 'tools.js', 'qolv-tools.js', 'qolv-tools.wasm',
    'qolv-engine.wasm', 'qolv-engine-mt.mjs', 'qolv-engine-mt.wasm', 'qolv-engine-mt.worker.js', 'song.qolv', 'song.qsong', 'manifest.webmanifest', 'icon.svg'];

const Own = new Set(Files.map((f) => new URL(f, self.registration.scope).href));

self.addEventListener('install', (e) => {
    e.waitUntil(caches.open(Cache).then((c) => c.addAll(Files)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (e) => {
    e.waitUntil((async () => {
        for (const k of await caches.keys()) if (k !== Cache) await caches.delete(k);
        await self.clients.claim();
    })());
});

function isolated(response) {
    if (!response || response.status === 0 || response.type === 'opaque') return response;
    const headers = new Headers(response.headers);
    headers.set('Cross-Origin-Opener-Policy', 'same-origin');
    headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
    headers.set('Cross-Origin-Resource-Policy', 'same-origin');
    return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

// The network first (a new build is seen at once), the cache when the network fails; the
// page's own files that come back whole replace their cached copies.
self.addEventListener('fetch', (e) => {
    const req = e.request;
    if (req.method !== 'GET') return;
    const url = new URL(req.url);
    if (url.origin !== self.location.origin) return;
    e.respondWith((async () => {
        const cache = await caches.open(Cache);
        try {
            const r = await fetch(req);
            if (r.ok && Own.has(url.href) && r.type === 'basic') cache.put(req, r.clone()).catch(() => {});
            return isolated(r);
        } catch (err) {
            const hit = await cache.match(req, { ignoreSearch: req.mode === 'navigate' });
            if (hit) return isolated(hit);
            throw err;
        }
    })());
});
