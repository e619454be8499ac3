// Runs before the page's modules: a page opened from a file:// URL cannot load its modules or
// its WebAssembly (the browser refuses them there), so it says how to serve it instead of
// "Loading…" for ever.
'use strict';
if (location.protocol === 'file:') {
    document.addEventListener('DOMContentLoaded', () => {
        const name = document.getElementById('song-name');
        if (name) name.textContent = 'This page must be served over http(s), not opened as a file.';
        const m = document.getElementById('message');
        if (m) {
            m.classList.add('error');
            m.textContent = 'Browsers do not run the player\'s modules and WebAssembly from file:// URLs. Serve the folder ' +
                'with any static server, e.g. python3 -m http.server -d build/web 8000, and open http://localhost:8000/.';
        }
    });
}
