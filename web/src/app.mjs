// The page: player view and live editor view over the worklet (sound) and the worker (compiler).
import { QolvEngine } from './engine.mjs';
import { QolvPlayer } from './player.mjs';
import { PatternView } from './pattern.mjs';

const EngineRate = 44100;
const CompileDelayMs = 600;
const $ = (id) => document.getElementById(id);

const state = {
    wasm: null,          // qolv-engine.wasm bytes
    probe: null,         // an engine on the page's thread, for checking images and reading their facts
    image: null,         // the image playing (or to play)
    name: '',
    info: null,
    ctx: null,
    player: null,
    starting: null,
    gain: null,
    analyser: null,
    status: null,        // the worklet's report for what is being heard now
    reports: [],         // reports not yet heard
    playing: false,
    meters: [],
    levels: [],
    mutes: [],
    worker: null,
    nextId: 1,
    pending: new Map(),
    files: {},           // sample files for the editor, by name
    editorImage: null,   // the last image the editor compiled
    compileTimer: 0,
    compiling: false,
    recompile: false,
    builtinSource: '',
    gen: 0,              // counts the songs opened: a compile or source asked for an older one is dropped
    editorDirty: false,  // the editor's text was edited since the song's own source was put there
    url: null,           // the URL the song playing came from (?song=), when it came from one
    queue: [],           // songs to play one after another: {name, url?, bytes}
    queueAt: -1,
    seeking: false,      // the seek bar is held
    orderFrames: [],
};
window.qolvApp = state; // for the browser tests and the curious

function message(text, isError = false) {
    const m = $('message');
    m.textContent = text || '';
    m.classList.toggle('error', !!isError);
}

function fmtTime(frames) {
    const s = frames / EngineRate;
    const m = Math.floor(s / 60);
    const rest = s - 60 * m;
    return `${m}:${rest.toFixed(1).padStart(4, '0')}`;
}

function two(n) { return n < 0 ? '--' : String(n).padStart(2, '0'); }

// ---------------------------------------------------------------------------------------------
// Songs

function songFacts(info) {
    return `${info.tracks} tracks · ${info.patterns} patterns · ${info.orderLength} order positions · ` +
        `${info.instruments} instruments · ${info.tempo} bpm`;
}

// Checks an image on the page's engine; returns its facts or throws with the loader's reason.
function probe(image) {
    const song = state.probe.open(image);
    const info = song.info();
    info.orderFrames = song.orderFrames();
    song.close();
    return info;
}

function buildMeters(tracks) {
    const box = $('meters');
    box.textContent = '';
    state.meters = [];
    state.levels = new Array(tracks).fill(0);
    state.mutes = new Array(tracks).fill(false);
    for (let t = 0; t < tracks; t++) {
        const b = document.createElement('button');
        b.className = 'meter';
        b.title = meterTitle(t, false);
        b.setAttribute('aria-pressed', 'false');
        const bar = document.createElement('div');
        bar.className = 'bar';
        const fill = document.createElement('div');
        fill.className = 'fill';
        bar.appendChild(fill);
        const label = document.createElement('div');
        label.className = 'label';
        b.append(bar, label);
        b.querySelector('.label').textContent = String(t + 1);
        b.addEventListener('click', () => toggleMute(t));
        box.appendChild(b);
        state.meters.push({ button: b, fill: b.querySelector('.fill') });
    }
}

function meterTitle(t, muted) {
    return muted ? `Track ${t + 1}: muted, playing on unheard (its meter still shows it); click to unmute`
        : `Track ${t + 1}: its output as it enters the mix; click to mute`;
}

function toggleMute(t) {
    state.mutes[t] = !state.mutes[t];
    const m = state.meters[t];
    m.button.classList.toggle('muted', state.mutes[t]);
    m.button.setAttribute('aria-pressed', String(state.mutes[t]));
    m.button.title = meterTitle(t, state.mutes[t]);
    if (state.player) state.player.mute(t, state.mutes[t]);
    state.patternView.setMutes(state.mutes);
}

function showSong(info, name) {
    state.info = info;
    state.name = name;
    $('song-name').textContent = name;
    $('song-facts').textContent = songFacts(info);
    $('total').textContent = fmtTime(info.passFrames);
    $('elapsed').textContent = fmtTime(0);
    $('position').textContent = '00:00';
    $('mini-position').textContent = '00:00';
    $('pattern').textContent = info.firstPattern !== undefined ? `pattern ${info.firstPattern}` : '';
    setupSeek(info);
    if (!state.meters.length || state.meters.length !== info.tracks) buildMeters(info.tracks);
    else state.mutes.forEach((m, t) => { if (m) toggleMute(t); });
}

// Makes `image` the song to play; plays it when `play` (and the audio is running or may start).
// opts.url: where it came from (kept in the page's link); opts.source: its source text when
// known (else the editor asks the compiler to write the image back as source).
async function openImage(image, name, play, opts = {}) {
    let info;
    try {
        info = probe(image);
    } catch (err) {
        message(`${name}: ${err.message}`, true);
        return false;
    }
    state.gen++;
    state.image = image;
    state.editorImage = null;
    state.url = opts.url || null;
    showSong(info, name);
    message('');
    showSourceOf(image, name, opts.source);
    updateLink();
    if (state.player) {
        await state.player.load(image, play);
        setPlaying(play);
    } else if (play) {
        await startAudio(true);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Audio

async function startAudio(play) {
    if (state.player) return state.player;
    if (state.starting) return state.starting;
    state.starting = (async () => {
        // ?rate=N asks for a context at N Hz instead of the device's rate.
        const rate = Number(new URLSearchParams(location.search).get('rate'));
        const ctx = new AudioContext(rate > 0 ? { latencyHint: 'playback', sampleRate: rate } : { latencyHint: 'playback' });
        state.ctx = ctx;
        // With shared memory a worker renders ahead of the sound and the audio thread only
        // copies; without it the audio thread renders.
        const player = await QolvPlayer.create(ctx, state.wasm, '', { ring: state.isolated && !/[?&]ring=0/.test(location.search) });
        state.gain = ctx.createGain();
        state.analyser = ctx.createAnalyser();
        state.analyser.fftSize = 2048;
        state.analyser.smoothingTimeConstant = 0.7;
        player.node.connect(state.gain).connect(state.analyser).connect(ctx.destination);
        setVolume();
        player.on('status', (m) => { state.reports.push(m); if (m.playing) wake(); });
        player.on('load', (m) => {
            state.load = m.load;
            if (m.threads !== state.threads) { state.threads = m.threads; showRate(ctx.sampleRate, player.engineInfo.resampler); }
        });
        player.on('ended', () => onEnded());
        player.on('swapped', (m) => onSwapped(m));
        player.on('swapError', (m) => compileMessage(`the new song was not taken: ${m.message}`, 'error'));
        player.on('error', (m) => message(`audio: ${m.message}`, true));
        player.setLoop($('loop').checked);
        state.mutes.forEach((muted, t) => { if (muted) player.mute(t, true); });
        if (state.image) await player.load(state.image, false);
        if (state.pendingSeek) await player.seek(state.pendingSeek, false);
        state.pendingSeek = undefined;
        state.player = player;
        showRate(ctx.sampleRate, player.engineInfo.resampler);
        await resumeAudio();
        return player;
    })();
    try {
        const p = await state.starting;
        if (play && state.ctx.state === 'running') {
            p.play();
            setPlaying(true);
        } else if (play) {
            message('Press Play to start the sound: the browser holds audio back until a click or a key.');
        }
        return p;
    } catch (err) {
        message(`cannot start the audio: ${err.message}`, true);
        state.starting = null;
        return null;
    }
}

// Resumes the context; a browser that holds audio back until the user acts leaves the promise
// pending, so it is not waited for long.
async function resumeAudio() {
    if (state.ctx.state === 'running') return;
    await Promise.race([state.ctx.resume(), new Promise((r) => setTimeout(r, 300))]);
}

function showRate(rate, resampler) {
    const how = state.player && state.player.worker
        ? ` Rendered ahead in a worker${state.threads > 1 ? ` with ${state.threads} threads (the song is heavy)` : ''}; the audio thread only copies.`
        : ' Rendered in the audio thread, one thread: this page is not cross-origin isolated, so it has no shared memory for a render worker.';
    $('rate').textContent = (rate === EngineRate
        ? `Output ${rate} Hz: the engine's own samples, unchanged.`
        : `Output ${rate} Hz: resampled from the engine's ${EngineRate} Hz by a ${resampler}.`) + how;
}

// Quanta the sound missed: the ring found short, or a render in the audio thread that took
// longer than its quantum.
function showOverload(s) {
    const n = (s.underruns || 0) + (s.overloads || 0);
    const box = $('overload');
    if (n === state.shownOverloads) return;
    state.shownOverloads = n;
    box.hidden = n === 0;
    box.textContent = `! ${n} underrun${n === 1 ? '' : 's'}`;
    box.title = `The engine could not keep up ${n} time${n === 1 ? '' : 's'}: the sound had gaps` +
        (state.load ? ` (the engine takes ${(100 * state.load).toFixed(0)} % of real time)` : '');
}

const PlayIcon = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d="M7 4v16l13-8z" fill="currentColor"/></svg>';
const PauseIcon = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d="M6 4h4v16H6zM14 4h4v16h-4z" fill="currentColor"/></svg>';

function setPlaying(on) {
    state.playing = on;
    wake();
    document.title = on && state.name ? `${state.name} — qolv` : 'qolv — web player';
    if ('mediaSession' in navigator) navigator.mediaSession.playbackState = on ? 'playing' : 'paused';
    if (!on) updateLink();
    for (const b of [$('play'), $('mini-play')]) {
        b.innerHTML = on ? PauseIcon : PlayIcon;
        b.setAttribute('aria-label', on ? 'Pause' : 'Play');
    }
}

async function togglePlay() {
    if (!state.image) return;
    if (!state.player) {
        await startAudio(true);
        return;
    }
    await resumeAudio();
    if (state.ctx.state !== 'running') {
        message('The browser did not let the sound start; try Play again.', true);
        return;
    }
    message('');
    if (state.playing) state.player.pause();
    else state.player.play();
    setPlaying(!state.playing);
}

function stop() {
    if (!state.player) return;
    state.player.stop();
    setPlaying(false);
    state.status = null;
    state.reports = [];
    $('position').textContent = '00:00';
    $('mini-position').textContent = '00:00';
    $('elapsed').textContent = fmtTime(0);
    showSeek(0);
    updateLink();
}

function jump(delta) {
    if (state.player) state.player.jump(delta);
}

function setVolume() {
    const v = Number($('volume').value) / 100;
    // A curve that feels even: -40 dB at the bottom of the travel, 0 dB at the top.
    if (state.gain) state.gain.gain.value = v === 0 ? 0 : Math.pow(10, (-40 * (1 - v)) / 20);
}

// ---------------------------------------------------------------------------------------------
// Display

// The report of the frames being heard: the worklet's reports wait until the context's output
// has reached the frames they describe. Peaks of the reports passed over are kept.
function heardReport() {
    if (!state.ctx || !state.reports.length) return state.status;
    const ts = state.ctx.getOutputTimestamp ? state.ctx.getOutputTimestamp() : null;
    const now = ts && ts.contextTime > 0 ? ts.contextTime : state.ctx.currentTime - (state.ctx.outputLatency || 0);
    let peaks = state.status ? state.status.peaks : [];
    let taken = null;
    // Reports from a paused or stopped worklet describe no new sound: take them at once.
    while (state.reports.length && (state.reports[0].time <= now || !state.reports[0].playing)) {
        taken = state.reports.shift();
        peaks = taken.peaks.map((p, t) => Math.max(p, peaks[t] || 0));
    }
    if (taken) {
        taken.peaks = peaks;
        state.status = taken;
    }
    return state.status;
}

function draw() {
    const s = heardReport();
    if (s && state.info) {
        const p = s.position;
        const text = `${two(p.order)}:${two(p.row)}`;
        $('position').textContent = text;
        $('mini-position').textContent = text;
        $('elapsed').textContent = fmtTime(p.passFrame);
        showSeek(p.passFrame);
        $('pattern').textContent = `pattern ${p.pattern} · ${s.voices} voices`;
        state.patternView.show(p.pattern, p.row);
        showOverload({ overloads: s.overloads, underruns: state.player && state.player.ring ? state.player.ring.underruns : 0 });
        for (let t = 0; t < state.meters.length; t++) {
            const peak = s.peaks[t] || 0;
            const db = peak > 0 ? 20 * Math.log10(peak) : -60;
            const target = Math.max(0, Math.min(1, (db + 48) / 48));
            state.levels[t] = Math.max(target, state.levels[t] * 0.9);
            state.meters[t].fill.style.height = `${(100 * state.levels[t]).toFixed(1)}%`;
        }
        s.peaks = [];
    }
    drawScope();
    // Nothing is drawn while nothing moves: stopped or paused, with the meters fallen.
    const moving = state.playing || state.reports.length || state.levels.some((l) => l > 0.002);
    if (moving) requestAnimationFrame(draw);
    else state.drawing = false;
    state.frames = (state.frames || 0) + 1;
}

function wake() {
    if (state.drawing) return;
    state.drawing = true;
    requestAnimationFrame(draw);
}

const scopeData = { freq: null, time: null };
function drawScope() {
    const c = $('scope');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(c.clientWidth * dpr);
    const h = Math.round(c.clientHeight * dpr);
    if (!w || !h) return;
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    // Grid.
    g.strokeStyle = '#1f252e';
    g.lineWidth = 1;
    g.beginPath();
    for (let i = 1; i < 4; i++) { g.moveTo(0, (h * i) / 4); g.lineTo(w, (h * i) / 4); }
    g.stroke();
    const a = state.analyser;
    if (!a) {
        g.fillStyle = '#9aa4b1';
        g.font = `${14 * dpr}px system-ui, sans-serif`;
        g.fillText('spectrum and oscilloscope appear while the song plays', 12 * dpr, 24 * dpr);
        return;
    }
    if (!scopeData.freq) {
        scopeData.freq = new Uint8Array(a.frequencyBinCount);
        scopeData.time = new Float32Array(a.fftSize);
    }
    a.getByteFrequencyData(scopeData.freq);
    a.getFloatTimeDomainData(scopeData.time);
    // Spectrum: bars on a logarithmic frequency axis from 30 Hz to the Nyquist frequency.
    const bins = scopeData.freq.length;
    const nyquist = state.ctx.sampleRate / 2;
    const bars = Math.max(16, Math.floor(w / (6 * dpr)));
    const lo = Math.log(30);
    const hi = Math.log(nyquist);
    g.fillStyle = 'rgba(79, 195, 161, 0.55)';
    for (let b = 0; b < bars; b++) {
        const f0 = Math.exp(lo + ((hi - lo) * b) / bars);
        const f1 = Math.exp(lo + ((hi - lo) * (b + 1)) / bars);
        const i0 = Math.min(bins - 1, Math.floor((f0 / nyquist) * bins));
        const i1 = Math.min(bins, Math.max(i0 + 1, Math.ceil((f1 / nyquist) * bins)));
        let v = 0;
        for (let i = i0; i < i1; i++) v = Math.max(v, scopeData.freq[i]);
        const bh = (v / 255) * h;
        const x = (w * b) / bars;
        g.fillRect(x + dpr, h - bh, w / bars - 2 * dpr, bh);
    }
    // Oscilloscope: the last frames of the mix, on top.
    g.strokeStyle = '#e4e8ee';
    g.lineWidth = 1.5 * dpr;
    g.beginPath();
    const t = scopeData.time;
    for (let i = 0; i < t.length; i++) {
        const x = (w * i) / (t.length - 1);
        const y = h / 2 - t[i] * (h / 2) * 0.95;
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    }
    g.stroke();
}

// ---------------------------------------------------------------------------------------------
// Seek bar, link, media session, queue

function setupSeek(info) {
    const seek = $('seek');
    seek.max = String(info.passFrames / EngineRate);
    seek.value = '0';
    const ticks = $('seek-ticks');
    ticks.textContent = '';
    state.orderFrames = info.orderFrames || [];
    for (const [o, f] of state.orderFrames.entries()) {
        const opt = document.createElement('option');
        opt.value = String(f / EngineRate);
        opt.label = two(o);
        ticks.appendChild(opt);
    }
    showSeek(0);
}

function showSeek(frame) {
    if (state.seeking) return;
    const seek = $('seek');
    seek.value = String(frame / EngineRate);
    seek.setAttribute('aria-valuetext', fmtTime(frame));
}

// To `frame` of the pass, exactly: the song from its start with that many frames rendered.
async function seekTo(frame) {
    if (!state.info) return;
    frame = Math.max(0, Math.min(state.info.passFrames, Math.round(frame)));
    state.pendingSeek = frame;
    if (!state.player) {
        // Taken when the sound starts.
        showSeek(frame);
        $('elapsed').textContent = fmtTime(frame);
        updateLink();
        return;
    }
    state.reports = [];
    const m = await state.player.seek(frame);
    state.status = { position: m.position, peaks: [], voices: 0, playing: state.playing };
    state.pendingSeek = undefined;
    showPosition(m.position);
    showSeek(m.position.passFrame);
    wake();
    updateLink();
}

function showPosition(p) {
    const text = `${two(p.order)}:${two(p.row)}`;
    $('position').textContent = text;
    $('mini-position').textContent = text;
    $('elapsed').textContent = fmtTime(p.passFrame);
}

// The frame being heard, in the pass.
function heardFrame() {
    if (state.pendingSeek !== undefined) return state.pendingSeek;
    return state.status ? state.status.position.passFrame : 0;
}

// The page's link: ?song= of the song playing when it came from a URL, the queue's other URLs,
// #t= the place in the pass (seconds).
function updateLink() {
    if (!state.info) return;
    const url = new URL(location.href);
    const params = url.searchParams;
    params.delete('song');
    const urls = state.queue.length ? state.queue.filter((q) => q.url).map((q) => q.url) : (state.url ? [state.url] : []);
    for (const u of urls) params.append('song', u);
    const t = heardFrame() / EngineRate;
    url.hash = t > 0 ? `t=${t.toFixed(3)}` : '';
    if (url.href !== location.href) history.replaceState(null, '', url.href);
    if ('mediaSession' in navigator && state.info && navigator.mediaSession.setPositionState) {
        try {
            navigator.mediaSession.setPositionState({ duration: state.info.passFrames / EngineRate, position: Math.min(t, state.info.passFrames / EngineRate), playbackRate: 1 });
        } catch (err) { /* a position the browser does not take */ }
    }
}

function setupMediaSession() {
    if (!('mediaSession' in navigator)) return;
    const ms = navigator.mediaSession;
    const handlers = {
        play: () => { if (!state.playing) togglePlay(); },
        pause: () => { if (state.playing) togglePlay(); },
        stop: () => stop(),
        previoustrack: () => (state.queue.length > 1 ? playQueued(state.queueAt - 1) : jump(-1)),
        nexttrack: () => (state.queue.length > 1 ? playQueued(state.queueAt + 1) : jump(1)),
        seekto: (d) => seekTo(d.seekTime * EngineRate),
        seekbackward: (d) => seekTo(heardFrame() - (d.seekOffset || 10) * EngineRate),
        seekforward: (d) => seekTo(heardFrame() + (d.seekOffset || 10) * EngineRate),
    };
    for (const [action, fn] of Object.entries(handlers)) {
        try { ms.setActionHandler(action, fn); } catch (err) { /* an action the browser does not know */ }
    }
}

function mediaMetadata() {
    if (!('mediaSession' in navigator) || typeof MediaMetadata === 'undefined') return;
    navigator.mediaSession.metadata = new MediaMetadata({ title: state.name, artist: 'qolv', album: state.queue.length > 1 ? 'Queue' : '' });
}

// Several songs opened together play one after another (Loop off: at the end of each pass).
function setQueue(entries, at = 0) {
    state.queue = entries;
    state.queueAt = entries.length ? at : -1;
    showQueue();
    keepQueue();
}

// The queue is kept in the browser's storage (IndexedDB), images and all, so that the page
// reloads with it; up to QueueStoreBytes of images.
const QueueStoreBytes = 128 << 20;
function queueStore(mode, fn) {
    return new Promise((resolve, reject) => {
        if (!('indexedDB' in window)) { resolve(null); return; }
        const open = indexedDB.open('qolv', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('queue');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
            const db = open.result;
            const tx = db.transaction('queue', mode);
            const req = fn(tx.objectStore('queue'));
            tx.oncomplete = () => { db.close(); resolve(req ? req.result : null); };
            tx.onerror = () => { db.close(); reject(tx.error); };
        };
    });
}

function keepQueue() {
    const bytes = state.queue.reduce((n, q) => n + q.bytes.length, 0);
    const value = state.queue.length > 1 && bytes <= QueueStoreBytes
        ? { at: state.queueAt, entries: state.queue.map((q) => ({ name: q.name, url: q.url || null, bytes: q.bytes })) } : null;
    queueStore('readwrite', (store) => (value ? store.put(value, 'current') : store.delete('current'))).catch(() => {});
}

async function keptQueue() {
    try {
        const v = await queueStore('readonly', (store) => store.get('current'));
        if (!v || !Array.isArray(v.entries) || v.entries.length < 2) return null;
        return v;
    } catch (err) {
        return null;
    }
}

function showQueue() {
    const box = $('queue-box');
    const ol = $('queue');
    ol.textContent = '';
    box.hidden = state.queue.length < 2;
    state.queue.forEach((q, i) => {
        const li = document.createElement('li');
        const b = document.createElement('button');
        b.className = 'queue-item';
        b.textContent = q.name;
        if (i === state.queueAt) b.setAttribute('aria-current', 'true');
        b.addEventListener('click', () => playQueued(i));
        li.appendChild(b);
        ol.appendChild(li);
    });
}

async function playQueued(i) {
    if (!state.queue.length) return false;
    const n = state.queue.length;
    const at = ((i % n) + n) % n;
    const q = state.queue[at];
    state.queueAt = at;
    showQueue();
    keepQueue();
    return openImage(q.bytes, q.name, true, { url: q.url });
}

function onEnded() {
    setPlaying(false);
    if (!$('loop').checked && state.queue.length > 1 && state.queueAt < state.queue.length - 1) playQueued(state.queueAt + 1);
}

// ---------------------------------------------------------------------------------------------
// Worker: compile and WAV

function worker() {
    if (!state.worker) {
        state.worker = new Worker('worker.js');
        state.worker.onmessage = (e) => {
            const m = e.data;
            const p = state.pending.get(m.id);
            if (!p) return;
            if (m.type === 'progress') { if (p.progress) p.progress(m.fraction); return; }
            state.pending.delete(m.id);
            if (m.type === 'failed') p.reject(new Error(m.message));
            else p.resolve(m);
        };
    }
    return state.worker;
}

function ask(msg, progress, transfer = []) {
    const id = state.nextId++;
    return new Promise((resolve, reject) => {
        state.pending.set(id, { resolve, reject, progress });
        worker().postMessage({ ...msg, id }, transfer);
    });
}

// The compile status: text, and elements made here (never markup from a message).
function compileMessage(text, kind, ...extra) {
    const box = $('compile-status');
    box.className = `compile ${kind}`;
    box.textContent = text;
    box.append(...extra);
}

function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
}

function scheduleCompile() {
    clearTimeout(state.compileTimer);
    state.editorDirty = true;
    saveEdits();
    compileMessage('Editing…', 'busy');
    state.compileTimer = setTimeout(compileNow, CompileDelayMs);
}

async function compileNow() {
    if (state.compiling) { state.recompile = true; return; }
    state.compiling = true;
    const source = state.editor.value;
    const gen = state.gen;
    try {
        const r = await ask({ type: 'compile', source, files: state.files });
        // Another song was opened meanwhile: this result is for a source no longer shown.
        if (gen !== state.gen) return;
        if (!r.error) {
            state.editorSource = source;
            state.editor.clearError();
        }
        if (r.error) {
            showCompileError(r.error);
        } else {
            state.editorImage = r.image;
            await takeEditedSong(r.image, r.ms);
        }
    } catch (err) {
        compileMessage(`compiler: ${err.message}`, 'error');
    } finally {
        state.compiling = false;
        if (state.recompile) { state.recompile = false; compileNow(); }
    }
}

function showCompileError(error) {
    // "song.qsong:LINE:COLUMN: message" from the compiler; the file name is the editor's own.
    const m = /^song\.qsong:(\d+):(\d+): (.*)$/s.exec(error);
    const note = el('div', 'dim small', 'The previous song plays on.');
    if (m) {
        const text = state.editor.value.split('\n')[Number(m[1]) - 1] || '';
        state.editor.markError(Number(m[1]), Number(m[2]), m[3]);
        const place = el('a', '', `${m[1]}:${m[2]}`);
        place.href = '#';
        place.id = 'goto-error';
        place.title = 'Show the line';
        place.addEventListener('click', (e) => { e.preventDefault(); gotoLine(Number(m[1]), Number(m[2])); });
        compileMessage('', 'error', place, `: ${m[3]}`, el('pre', 'excerpt', text.trim()), note);
    } else {
        compileMessage(error.replace(/^song\.qsong: /, ''), 'error', note);
    }
}

function gotoLine(line, column) {
    const lines = state.editor.value.split('\n');
    let offset = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) offset += lines[i].length + 1;
    state.editor.select(offset + Math.max(0, column - 1), offset + (lines[line - 1] || '').length);
}

async function takeEditedSong(image, ms) {
    let info;
    try {
        info = probe(image);
    } catch (err) {
        compileMessage(`the compiled image does not load: ${err.message}`, 'error');
        return;
    }
    const bytes = `${image.length} bytes`;
    if (state.image && sameBytes(image, state.image)) {
        compileMessage(`Compiled in ${Math.round(ms)} ms (${bytes}): the song that is playing.`, 'ok');
        return;
    }
    if (state.player) {
        // Playing or not, the new song takes the old one's place at the next row it plays.
        state.player.swap(image);
        state.swapNote = `Compiled in ${Math.round(ms)} ms (${bytes}); `;
        compileMessage(state.swapNote + (state.playing ? 'swapping in at the next row…'
            : 'it takes over at the next row played.'), 'ok');
    } else {
        state.image = image;
        showSong(info, editedName());
        showPatterns(state.editorSource);
        compileMessage(`Compiled in ${Math.round(ms)} ms (${bytes}); ready to play.`, 'ok');
    }
}

function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
}

function editedName() { return / \(edited\)$/.test(state.name) ? state.name : `${state.name} (edited)`; }

function onSwapped(m) {
    if (!state.editorImage) return;
    state.image = state.editorImage;
    const keepMutes = state.mutes.slice();
    state.info = m.info;
    state.name = editedName();
    $('song-name').textContent = state.name;
    $('song-facts').textContent = songFacts(m.info);
    $('total').textContent = fmtTime(m.info.passFrames);
    try { setupSeek(probe(state.image)); } catch (err) { /* it loaded in the worklet */ }
    if (state.meters.length !== m.info.tracks) buildMeters(m.info.tracks);
    else state.mutes = keepMutes;
    const p = m.position;
    compileMessage(`${state.swapNote || ''}swapped in at ${two(p.order)}:${two(p.row)}.`, 'ok');
    if (state.editorSource !== undefined) showPatterns(state.editorSource);
}

// The editor shows the source of the song opened: the built-in song's own, or the image
// written back as source by the compiler (with its samples as files).
async function showSourceOf(image, name, source) {
    const gen = state.gen;
    clearTimeout(state.compileTimer);
    state.editorDirty = false;
    if (source !== undefined) {
        setSource(source, {});
        compileMessage(`The source of ${name}. Edit it: the song takes the changes at the next row.`, 'ok');
        return;
    }
    compileMessage(`Writing ${name} back as source…`, 'busy');
    try {
        const r = await ask({ type: 'source', image: image.slice(0).buffer });
        if (gen !== state.gen) return;
        if (r.error) throw new Error(r.error);
        setSource(r.source, r.files);
        compileMessage(`The source of ${name}, as qolv-dump --source writes it. Edit it: the song takes the changes at the next row.`, 'ok');
    } catch (err) {
        if (gen !== state.gen) return;
        setSource('', {});
        compileMessage(`${name} cannot be shown as source: ${err.message}`, 'error');
    }
}

function setSource(text, files) {
    state.editor.value = text;
    state.files = { ...files };
    listFiles();
    showPatterns(text);
}

// The pattern view reads the source of the song playing.
function showPatterns(text) {
    if (!state.info) return;
    state.patternView.setSource(text, state.info.tracks);
    state.patternView.setMutes(state.mutes);
    const p = state.status && state.status.position;
    state.patternView.show(p ? p.pattern : state.info.firstPattern, p ? p.row : 0);
}

// A cell of the pattern view: the editor, with the cell's text selected in its line.
function gotoCell(line, from, to) {
    showView('editor');
    const lines = state.editor.value.split('\n');
    let offset = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) offset += lines[i].length + 1;
    state.editor.select(offset + from, offset + to);
}

// The editor's text is kept in local storage as it is typed; leaving with edits asks first.
const EditsKey = 'qolv.edits';
function saveEdits() {
    try {
        localStorage.setItem(EditsKey, JSON.stringify({ text: state.editor.value, song: state.name, when: Date.now() }));
    } catch (err) { /* storage full or refused: the edits stay on the page */ }
}

function offerRestore() {
    let saved = null;
    try { saved = JSON.parse(localStorage.getItem(EditsKey) || 'null'); } catch (err) { saved = null; }
    const b = $('restore');
    if (!saved || typeof saved.text !== 'string' || !saved.text) { b.hidden = true; return; }
    b.hidden = false;
    b.textContent = `Restore your edits of ${saved.song || 'a song'} (${new Date(saved.when).toLocaleString()})`;
    b.onclick = () => {
        state.editor.value = saved.text;
        b.hidden = true;
        scheduleCompile();
    };
}

function download(bytes, name, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function downloadWav() {
    const image = state.editorImage || state.image;
    if (!image) return;
    const bar = $('wav-progress');
    const button = $('download-wav');
    bar.hidden = false;
    bar.value = 0;
    button.disabled = true;
    try {
        const r = await ask({ type: 'wav', image: image.slice(0).buffer, passes: 1 }, (f) => { bar.value = f; });
        download(r.wav, 'song.wav', 'audio/wav');
    } catch (err) {
        compileMessage(`WAV: ${err.message}`, 'error');
    } finally {
        bar.hidden = true;
        button.disabled = false;
    }
}

function listFiles() {
    const ul = $('file-list');
    ul.textContent = '';
    const names = Object.keys(state.files);
    if (!names.length) {
        const li = document.createElement('li');
        li.className = 'dim';
        li.textContent = 'none (its instruments generate their samples)';
        ul.appendChild(li);
    }
    for (const n of names) {
        const li = document.createElement('li');
        li.textContent = `${n} (${state.files[n].length} bytes)`;
        ul.appendChild(li);
    }
}

// ---------------------------------------------------------------------------------------------
// Views, files, keys

function showView(which) {
    const editor = which === 'editor';
    $('view-player').hidden = editor;
    $('view-editor').hidden = !editor;
    for (const [tab, on] of [[$('tab-player'), !editor], [$('tab-editor'), editor]]) {
        tab.setAttribute('aria-selected', String(on));
        tab.tabIndex = on ? 0 : -1;
    }
    if (editor) offerRestore();
}

// The tabs' keys: arrows, Home and End move between the tabs and show the one reached.
function onTabKey(e) {
    const tabs = [$('tab-player'), $('tab-editor')];
    const i = tabs.indexOf(e.target);
    let to = -1;
    if (e.key === 'ArrowRight') to = (i + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') to = (i + tabs.length - 1) % tabs.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = tabs.length - 1;
    if (to < 0) return;
    e.preventDefault();
    e.stopPropagation();
    tabs[to].focus();
    showView(to === 0 ? 'player' : 'editor');
}

async function takeFiles(fileList) {
    let added = 0;
    const songs = [];
    // A copy: the file input's list empties when the input is cleared for the next choice.
    for (const f of Array.from(fileList)) {
        if (f.size > MaxImageBytes) { message(`${f.name}: ${f.size} bytes, more than a song image may hold`, true); continue; }
        const bytes = new Uint8Array(await f.arrayBuffer());
        if (/\.qolv$/i.test(f.name) || (bytes.length >= 4 && String.fromCharCode(...bytes.subarray(0, 4)) === 'QOLV')) {
            songs.push({ name: f.name, bytes });
        } else if (/\.qsong$/i.test(f.name)) {
            state.editor.value = new TextDecoder().decode(bytes);
            showView('editor');
            scheduleCompile();
        } else {
            state.files[f.name] = bytes;
            added++;
        }
    }
    if (songs.length > 1) {
        // Only those that load join the queue.
        const good = songs.filter((q) => { try { probe(q.bytes); return true; } catch (err) { message(`${q.name}: ${err.message}`, true); return false; } });
        if (good.length) {
            setQueue(good);
            await playQueued(0);
        }
    } else if (songs.length === 1) {
        if (await openImage(songs[0].bytes, songs[0].name, true)) setQueue([]);
    }
    if (added) {
        listFiles();
        scheduleCompile();
    }
}

// The page's keys, where the focused control has no use for them: a text field keeps every
// key, a slider, checkbox or tab its arrows, Space and Enter; a button its Space and Enter.
function onKey(e) {
    const t = e.target;
    const typing = t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || (t && t.isContentEditable) ||
        (t instanceof HTMLInputElement && t.type !== 'range' && t.type !== 'checkbox');
    if (e.key === 'Escape') { if (!typing) { e.preventDefault(); stop(); } return; }
    if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
    const control = t instanceof HTMLInputElement || (t && t.getAttribute && t.getAttribute('role') === 'tab');
    const button = t instanceof HTMLButtonElement || t instanceof HTMLAnchorElement;
    if ((e.key === ' ' || e.key === 'Enter') && (control || button)) return;
    if (e.key.startsWith('Arrow') && control) return;
    if (e.key === 'Enter') return;
    const vol = $('volume');
    switch (e.key) {
    case ' ': e.preventDefault(); togglePlay(); break;
    case 'ArrowLeft': e.preventDefault(); jump(-1); break;
    case 'ArrowRight': e.preventDefault(); jump(1); break;
    case 'ArrowUp': e.preventDefault(); vol.value = String(Math.min(100, Number(vol.value) + 5)); setVolume(); break;
    case 'ArrowDown': e.preventDefault(); vol.value = String(Math.max(0, Number(vol.value) - 5)); setVolume(); break;
    default: break;
    }
}

// The largest image the page takes (the loader's own limit is larger; a song this size is
// far beyond any the format's tables fill).
const MaxImageBytes = 64 << 20;

async function fetchBytes(url, limit = Infinity) {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`${url}: ${r.status} ${r.statusText}`);
    const declared = Number(r.headers.get('Content-Length'));
    if (declared > limit) throw new Error(`${url}: ${declared} bytes, more than the ${limit} a song image may have`);
    if (!r.body || limit === Infinity) return new Uint8Array(await r.arrayBuffer());
    // Read piece by piece, so that a response without a length cannot fill the memory.
    const reader = r.body.getReader();
    const parts = [];
    let n = 0;
    for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        n += value.length;
        if (n > limit) {
            reader.cancel().catch(() => {});
            throw new Error(`${url}: more than the ${limit} bytes a song image may have`);
        }
        parts.push(value);
    }
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
}

// A song named by ?song=: limited in size, and refused with the reason when it is not an image.
async function fetchImage(url) {
    const bytes = await fetchBytes(url, MaxImageBytes);
    if (bytes.length < 4 || String.fromCharCode(...bytes.subarray(0, 4)) !== 'QOLV') {
        const start = Array.from(bytes.subarray(0, 8), (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
        throw new Error(`not a qolv song image (it starts with "${start}")`);
    }
    return bytes;
}

// The name of a song from its URL: the last part of the path, decoded where it can be.
function nameOf(url) {
    const last = url.split(/[?#]/)[0].split('/').pop() || url;
    try { return decodeURIComponent(last); } catch (err) { return last; }
}

// The source editor: CodeMirror (editor.js, bundled by the build) in the textarea's place, or
// the textarea itself when the bundle is missing.
async function makeEditor() {
    const ta = $('source');
    try {
        const { createEditor } = await import('./editor.js');
        const box = document.createElement('div');
        box.id = 'source-editor';
        box.className = 'cm-box';
        ta.replaceWith(box);
        return createEditor(box, { onChange: scheduleCompile, label: 'Song source (.qsong)' });
    } catch (err) {
        ta.addEventListener('input', scheduleCompile);
        const lineOf = (i) => ta.value.slice(0, i).split('\n').length;
        return {
            get value() { return ta.value; },
            set value(t) { ta.value = t; },
            setNames() {},
            markError() {},
            clearError() {},
            select(from, to) {
                ta.focus();
                ta.setSelectionRange(from, to);
                const lh = parseFloat(getComputedStyle(ta).lineHeight) || 18;
                ta.scrollTop = Math.max(0, (lineOf(from) - 5) * lh);
            },
            selection() { return { from: ta.selectionStart, to: ta.selectionEnd }; },
            focus() { ta.focus(); },
        };
    }
}

async function main() {
    state.patternView = new PatternView($('pattern-view'), gotoCell);
    state.editor = await makeEditor();
    for (const t of [$('tab-player'), $('tab-editor')]) t.addEventListener('keydown', onTabKey);
    $('tab-player').addEventListener('click', () => showView('player'));
    $('tab-editor').addEventListener('click', () => showView('editor'));
    $('open').addEventListener('click', () => $('file').click());
    $('play').addEventListener('click', togglePlay);
    $('mini-play').addEventListener('click', togglePlay);
    $('stop').addEventListener('click', stop);
    $('prev').addEventListener('click', () => jump(-1));
    $('next').addEventListener('click', () => jump(1));
    $('volume').addEventListener('input', setVolume);
    $('loop').addEventListener('change', () => { if (state.player) state.player.setLoop($('loop').checked); });
    $('file').addEventListener('change', (e) => { takeFiles(e.target.files); e.target.value = ''; });
    const seek = $('seek');
    seek.addEventListener('input', () => { state.seeking = true; $('elapsed').textContent = fmtTime(Number(seek.value) * EngineRate); });
    seek.addEventListener('change', () => { state.seeking = false; seekTo(Number(seek.value) * EngineRate); });
    $('download-qolv').addEventListener('click', () => {
        const image = state.editorImage || state.image;
        if (image) download(image, 'song.qolv', 'application/octet-stream');
        state.editorDirty = false;
    });
    $('download-wav').addEventListener('click', downloadWav);
    document.addEventListener('keydown', onKey);
    window.addEventListener('beforeunload', (e) => {
        if (!state.editorDirty) return;
        e.preventDefault();
        e.returnValue = '';
    });
    let depth = 0;
    document.addEventListener('dragenter', (e) => { e.preventDefault(); depth++; $('drop').hidden = false; });
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; $('drop').hidden = true; } });
    document.addEventListener('drop', (e) => {
        e.preventDefault();
        depth = 0;
        $('drop').hidden = true;
        if (e.dataTransfer && e.dataTransfer.files.length) takeFiles(e.dataTransfer.files);
    });
    listFiles();
    setupMediaSession();
    $('rate').textContent = 'The sound starts at the first Play (browsers start audio only after a click or a key).';
    wake();
    window.addEventListener('resize', wake);

    // The first visit loads the page once more when the service worker takes over: nothing
    // is fetched before that is known (a worker that does not answer is not waited for long).
    const sw = await Promise.race([state.serviceWorker, new Promise((r) => setTimeout(() => r('slow'), 4000))]);
    if (sw === 'reloading') return;
    showIsolation();
    // Completion from the compiler's own tables, once its worker has started.
    ask({ type: 'names' }).then((r) => { state.names = r.names; state.editor.setNames(r.names); }).catch(() => {});
    state.wasm = (await fetchBytes('qolv-engine.wasm')).buffer;
    state.probe = await QolvEngine.fromBytes(state.wasm);
    const [image, source] = await Promise.all([fetchBytes('song.qolv'),
        fetch('song.qsong').then((r) => (r.ok ? r.text() : ''))]);
    state.builtinSource = source;
    const at = /^#t=([0-9.]+)$/.exec(location.hash);
    const wanted = new URLSearchParams(location.search).getAll('song');
    let opened = false;
    if (wanted.length) {
        const entries = [];
        const reasons = [];
        for (const url of wanted) {
            try {
                const bytes = await fetchImage(url);
                probe(bytes);
                entries.push({ name: nameOf(url), url, bytes });
            } catch (err) {
                reasons.push(`cannot open ${url}: ${err.message}`);
            }
        }
        if (entries.length > 1) setQueue(entries);
        if (entries.length) opened = await openImage(entries[0].bytes, entries[0].name, false, { url: entries[0].url });
        if (!opened) {
            await openImage(image, 'Harbour Lights (built-in)', false, { source });
            message(`${reasons.join('; ')}; the built-in song is ready instead`, true);
        } else if (reasons.length) {
            message(reasons.join('; '), true);
        }
    } else {
        // The queue of the last visit, when there was one.
        const kept = await keptQueue();
        const entries = kept ? kept.entries.filter((q) => q.bytes instanceof Uint8Array && q.bytes.length <= MaxImageBytes) : [];
        const at = kept ? Math.max(0, Math.min(entries.length - 1, kept.at | 0)) : 0;
        if (entries.length > 1) {
            state.queue = entries.map((q) => ({ name: String(q.name), url: q.url || undefined, bytes: q.bytes }));
            state.queueAt = at;
            showQueue();
            opened = await openImage(state.queue[at].bytes, state.queue[at].name, false, { url: state.queue[at].url });
        }
        if (!opened) await openImage(image, 'Harbour Lights (built-in)', false, { source });
    }
    mediaMetadata();
    if (at) seekTo(Number(at[1]) * EngineRate);
}

function showIsolation() {
    state.isolated = !!window.crossOriginIsolated && typeof SharedArrayBuffer === 'function';
}

// The service worker: the page offline, and cross-origin isolation (the headers a plain static
// host does not send). The first visit is not isolated yet: the page loads once more when the
// worker has taken over, once.
async function serviceWorker() {
    if (!('serviceWorker' in navigator) || !window.isSecureContext) return 'no service worker';
    try {
        const reg = await navigator.serviceWorker.register('sw.js');
        await navigator.serviceWorker.ready;
        if (!window.crossOriginIsolated && navigator.serviceWorker.controller === null) {
            await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
        }
        if (!window.crossOriginIsolated && !sessionStorage.getItem('qolv.reloaded')) {
            sessionStorage.setItem('qolv.reloaded', '1');
            location.reload();
            return 'reloading';
        }
        return reg.active ? 'ready' : 'installing';
    } catch (err) {
        return `no service worker: ${err.message}`;
    }
}

setPlaying(false);
state.serviceWorker = serviceWorker().then((s) => { state.serviceWorkerState = s; return s; });
main().catch((err) => message(`the player did not start: ${err.message}`, true));
