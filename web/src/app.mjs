// The page: player view and live editor view over the worklet (sound) and the worker (compiler).
import { QolvEngine } from './engine.mjs';
import { QolvPlayer } from './player.mjs';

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
        b.innerHTML = '<div class="bar"><div class="fill"></div></div><div class="label"></div>';
        b.querySelector('.label').textContent = String(t);
        b.addEventListener('click', () => toggleMute(t));
        box.appendChild(b);
        state.meters.push({ button: b, fill: b.querySelector('.fill') });
    }
}

function meterTitle(t, muted) {
    return muted ? `Track ${t}: muted, playing on unheard (its meter still shows it); click to unmute`
        : `Track ${t}: its output as it enters the mix; click to mute`;
}

function toggleMute(t) {
    state.mutes[t] = !state.mutes[t];
    const m = state.meters[t];
    m.button.classList.toggle('muted', state.mutes[t]);
    m.button.setAttribute('aria-pressed', String(state.mutes[t]));
    m.button.title = meterTitle(t, state.mutes[t]);
    if (state.player) state.player.mute(t, state.mutes[t]);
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
    if (!state.meters.length || state.meters.length !== info.tracks) buildMeters(info.tracks);
    else state.mutes.forEach((m, t) => { if (m) toggleMute(t); });
}

// Makes `image` the song to play; plays it when `play` (and the audio is running or may start).
async function openImage(image, name, play) {
    let info;
    try {
        info = probe(image);
    } catch (err) {
        message(`${name}: ${err.message}`, true);
        return false;
    }
    state.image = image;
    showSong(info, name);
    message('');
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
        const player = await QolvPlayer.create(ctx, state.wasm);
        state.gain = ctx.createGain();
        state.analyser = ctx.createAnalyser();
        state.analyser.fftSize = 2048;
        state.analyser.smoothingTimeConstant = 0.7;
        player.node.connect(state.gain).connect(state.analyser).connect(ctx.destination);
        setVolume();
        player.on('status', (m) => { state.reports.push(m); });
        player.on('ended', () => setPlaying(false));
        player.on('swapped', (m) => onSwapped(m));
        player.on('swapError', (m) => compileMessage(`the new song was not taken: ${m.message}`, 'error'));
        player.on('error', (m) => message(`audio: ${m.message}`, true));
        player.setLoop($('loop').checked);
        state.mutes.forEach((muted, t) => { if (muted) player.mute(t, true); });
        if (state.image) await player.load(state.image, false);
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
    $('rate').textContent = rate === EngineRate
        ? `Output ${rate} Hz: the engine's own samples, unchanged.`
        : `Output ${rate} Hz: resampled from the engine's ${EngineRate} Hz by a ${resampler}.`;
}

const PlayIcon = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d="M7 4v16l13-8z" fill="currentColor"/></svg>';
const PauseIcon = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d="M6 4h4v16H6zM14 4h4v16h-4z" fill="currentColor"/></svg>';

function setPlaying(on) {
    state.playing = on;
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
        $('pattern').textContent = `pattern ${p.pattern} · ${s.voices} voices`;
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
        g.fillStyle = '#58606b';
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

function compileMessage(html, kind) {
    const box = $('compile-status');
    box.className = `compile ${kind}`;
    box.innerHTML = html;
}

function escapeHtml(s) {
    return s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
}

function scheduleCompile() {
    clearTimeout(state.compileTimer);
    compileMessage('Editing…', 'busy');
    state.compileTimer = setTimeout(compileNow, CompileDelayMs);
}

async function compileNow() {
    if (state.compiling) { state.recompile = true; return; }
    state.compiling = true;
    const source = $('source').value;
    try {
        const r = await ask({ type: 'compile', source, files: state.files });
        if (r.error) {
            showCompileError(r.error);
        } else {
            state.editorImage = r.image;
            await takeEditedSong(r.image, r.ms);
        }
    } catch (err) {
        compileMessage(escapeHtml(`compiler: ${err.message}`), 'error');
    } finally {
        state.compiling = false;
        if (state.recompile) { state.recompile = false; compileNow(); }
    }
}

function showCompileError(error) {
    // "song.qsong:LINE:COLUMN: message" from the compiler; the file name is the editor's own.
    const m = /^song\.qsong:(\d+):(\d+): (.*)$/s.exec(error);
    if (m) {
        const text = $('source').value.split('\n')[Number(m[1]) - 1] || '';
        compileMessage(`<a href="#" id="goto-error" title="Show the line">${m[1]}:${m[2]}</a>: ${escapeHtml(m[3])}` +
            `<pre class="excerpt">${escapeHtml(text.trim())}</pre>` +
            '<div class="dim small">The previous song plays on.</div>', 'error');
        $('goto-error').addEventListener('click', (e) => { e.preventDefault(); gotoLine(Number(m[1]), Number(m[2])); });
    } else {
        compileMessage(`${escapeHtml(error.replace(/^song\.qsong: /, ''))}<div class="dim small">The previous song plays on.</div>`, 'error');
    }
}

function gotoLine(line, column) {
    const ta = $('source');
    const lines = ta.value.split('\n');
    let offset = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) offset += lines[i].length + 1;
    const start = offset + Math.max(0, column - 1);
    ta.focus();
    ta.setSelectionRange(start, offset + (lines[line - 1] || '').length);
    const lineHeight = parseFloat(getComputedStyle(ta).lineHeight) || 18;
    ta.scrollTop = Math.max(0, (line - 5) * lineHeight);
}

async function takeEditedSong(image, ms) {
    let info;
    try {
        info = probe(image);
    } catch (err) {
        compileMessage(escapeHtml(`the compiled image does not load: ${err.message}`), 'error');
        return;
    }
    const bytes = `${image.length} bytes`;
    if (state.image && sameBytes(image, state.image)) {
        compileMessage(escapeHtml(`Compiled in ${Math.round(ms)} ms (${bytes}): the song that is playing.`), 'ok');
        return;
    }
    if (state.player) {
        // Playing or not, the new song takes the old one's place at the next row it plays.
        state.player.swap(image);
        state.swapNote = `Compiled in ${Math.round(ms)} ms (${bytes}); `;
        compileMessage(escapeHtml(state.swapNote + (state.playing ? 'swapping in at the next row…'
            : 'it takes over at the next row played.')), 'ok');
    } else {
        state.image = image;
        showSong(info, 'Edited song');
        compileMessage(escapeHtml(`Compiled in ${Math.round(ms)} ms (${bytes}); ready to play.`), 'ok');
    }
}

function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
}

function onSwapped(m) {
    state.image = state.editorImage;
    const keepMutes = state.mutes.slice();
    state.info = m.info;
    state.name = 'Edited song';
    $('song-name').textContent = 'Edited song';
    $('song-facts').textContent = songFacts(m.info);
    $('total').textContent = fmtTime(m.info.passFrames);
    if (state.meters.length !== m.info.tracks) buildMeters(m.info.tracks);
    else state.mutes = keepMutes;
    const p = m.position;
    compileMessage(escapeHtml(`${state.swapNote || ''}swapped in at ${two(p.order)}:${two(p.row)}.`), 'ok');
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
        compileMessage(escapeHtml(`WAV: ${err.message}`), 'error');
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
        li.textContent = 'none (the built-in song generates its samples)';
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
    $('tab-player').setAttribute('aria-selected', String(!editor));
    $('tab-editor').setAttribute('aria-selected', String(editor));
    if (editor && !state.editorImage && !state.compiling) compileNow();
}

async function takeFiles(fileList) {
    let added = 0;
    for (const f of fileList) {
        const bytes = new Uint8Array(await f.arrayBuffer());
        if (/\.qolv$/i.test(f.name) || (bytes.length >= 4 && String.fromCharCode(...bytes.subarray(0, 4)) === 'QOLV')) {
            await openImage(bytes, f.name, true);
        } else if (/\.qsong$/i.test(f.name)) {
            $('source').value = new TextDecoder().decode(bytes);
            showView('editor');
            scheduleCompile();
        } else {
            state.files[f.name] = bytes;
            added++;
        }
    }
    if (added) {
        listFiles();
        scheduleCompile();
    }
}

function onKey(e) {
    const typing = e.target instanceof HTMLTextAreaElement || (e.target instanceof HTMLInputElement && e.target.type !== 'range' && e.target.type !== 'checkbox');
    if (e.key === 'Escape') { e.preventDefault(); stop(); return; }
    if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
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

async function fetchBytes(url) {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`${url}: ${r.status} ${r.statusText}`);
    return new Uint8Array(await r.arrayBuffer());
}

async function main() {
    $('tab-player').addEventListener('click', () => showView('player'));
    $('tab-editor').addEventListener('click', () => showView('editor'));
    $('play').addEventListener('click', togglePlay);
    $('mini-play').addEventListener('click', togglePlay);
    $('stop').addEventListener('click', stop);
    $('prev').addEventListener('click', () => jump(-1));
    $('next').addEventListener('click', () => jump(1));
    $('volume').addEventListener('input', setVolume);
    $('loop').addEventListener('change', () => { if (state.player) state.player.setLoop($('loop').checked); });
    $('file').addEventListener('change', (e) => { takeFiles(e.target.files); e.target.value = ''; });
    $('source').addEventListener('input', scheduleCompile);
    $('download-qolv').addEventListener('click', () => {
        const image = state.editorImage || state.image;
        if (image) download(image, 'song.qolv', 'application/octet-stream');
    });
    $('download-wav').addEventListener('click', downloadWav);
    document.addEventListener('keydown', onKey);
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
    $('rate').textContent = 'The sound starts at the first Play (browsers start audio only after a click or a key).';
    requestAnimationFrame(draw);

    state.wasm = (await fetchBytes('qolv-engine.wasm')).buffer;
    state.probe = await QolvEngine.fromBytes(state.wasm);
    const [image, source] = await Promise.all([fetchBytes('song.qolv'),
        fetch('song.qsong').then((r) => (r.ok ? r.text() : ''))]);
    state.builtinSource = source;
    $('source').value = source;
    const wanted = new URLSearchParams(location.search).get('song');
    if (wanted) {
        let reason;
        try {
            const bytes = await fetchBytes(wanted);
            if (await openImage(bytes, decodeURIComponent(wanted.split('/').pop() || wanted), false)) return;
            reason = $('message').textContent;
        } catch (err) {
            reason = `cannot open ${wanted}: ${err.message}`;
        }
        await openImage(image, 'Harbour Lights (built-in)', false);
        message(`${reason}; the built-in song is ready instead`, true);
        return;
    }
    await openImage(image, 'Harbour Lights (built-in)', false);
}

setPlaying(false);
main().catch((err) => message(`the player did not start: ${err.message}`, true));
