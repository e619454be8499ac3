// The page's worker: compiles song sources and renders WAV files off the page's thread.
/* global importScripts, createQolvTools, QolvTools */
'use strict';
importScripts('qolv-tools.js', 'tools.js');

const ready = QolvTools.create(createQolvTools);

self.onmessage = async (e) => {
    const m = e.data;
    let tools;
    try {
        tools = await ready;
    } catch (err) {
        self.postMessage({ id: m.id, type: 'failed', message: 'the compiler did not start: ' + err });
        return;
    }
    try {
        if (m.type === 'compile') {
            const t0 = performance.now();
            const r = tools.compile(m.source, m.files);
            const ms = performance.now() - t0;
            if (r.error) self.postMessage({ id: m.id, type: 'compiled', error: r.error, ms });
            else self.postMessage({ id: m.id, type: 'compiled', image: r.image, ms }, [r.image.buffer]);
        } else if (m.type === 'names') {
            self.postMessage({ id: m.id, type: 'names', names: tools.names() });
        } else if (m.type === 'source') {
            const r = tools.source(new Uint8Array(m.image));
            self.postMessage({ id: m.id, type: 'source', ...r });
        } else if (m.type === 'wav') {
            let last = 0;
            const wav = tools.renderWav(new Uint8Array(m.image), m.passes || 1, (f) => {
                if (f - last >= 0.01 || f === 1) {
                    last = f;
                    self.postMessage({ id: m.id, type: 'progress', fraction: f });
                }
            });
            self.postMessage({ id: m.id, type: 'wav', wav }, [wav.buffer]);
        }
    } catch (err) {
        self.postMessage({ id: m.id, type: 'failed', message: String(err && err.message ? err.message : err) });
    }
};
