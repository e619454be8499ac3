// The pattern view: the pattern being heard as a tracker grid (rows × tracks), read from the
// song's source (the built-in song's own, or the image written back as source), so that its
// notes, instruments and effects read as the source and qolv-dump spell them; each cell knows
// its place in the source.

// The patterns of a source: Map pattern -> {rows, cells: Map row -> {line, cells: [{text, from, to}]}}
// (line counted from 1; from/to: the cell's columns within the line).
export function parsePatterns(text) {
    const patterns = new Map();
    const lines = text.split('\n');
    let current = null;
    for (let i = 0; i < lines.length; i++) {
        const line = lines[i];
        const code = line.replace(/;.*$/, '');
        const head = /^\s*pattern\s+(\d+)\s+rows\s+(\d+)/.exec(code);
        if (head) {
            current = { rows: Number(head[2]), cells: new Map() };
            patterns.set(Number(head[1]), current);
            continue;
        }
        if (!current) continue;
        if (/^\s*end\b/.test(code)) { current = null; continue; }
        const row = /^(\s*)(\d+)\s*\|/.exec(code);
        if (!row) continue;
        const cells = [];
        let at = row[0].length;
        for (const part of code.slice(at).split('|')) {
            const lead = part.length - part.trimStart().length;
            const t = part.trim();
            cells.push({ text: t, from: at + lead, to: at + lead + t.length });
            at += part.length + 1;
        }
        current.cells.set(Number(row[2]), { line: i + 1, cells });
    }
    return patterns;
}

export class PatternView {
    // box: the element (#pattern-view); onCell(line, from, to): a cell was clicked.
    constructor(box, onCell) {
        this.box = box;
        this.onCell = onCell;
        this.patterns = new Map();
        this.tracks = 0;
        this.shown = -1;
        this.row = -1;
        this.rowsEls = [];
        this.mutes = [];
        box.addEventListener('click', (e) => {
            const td = e.target.closest('td[data-line]');
            if (td) this.onCell(Number(td.dataset.line), Number(td.dataset.from), Number(td.dataset.to));
        });
    }

    setSource(text, tracks) {
        this.patterns = text ? parsePatterns(text) : new Map();
        this.tracks = tracks;
        this.shown = -1;
        this.row = -1;
        this.box.textContent = '';
    }

    setMutes(mutes) {
        this.mutes = mutes.slice();
        for (const tr of this.rowsEls) {
            for (let t = 0; t < this.tracks; t++) tr.children[t + 1].classList.toggle('muted', !!this.mutes[t]);
        }
        if (this.head) for (let t = 0; t < this.tracks; t++) this.head.children[t + 1].classList.toggle('muted', !!this.mutes[t]);
    }

    // Shows pattern `pattern` with row `row` marked and kept in view.
    show(pattern, row) {
        if (pattern !== this.shown) this.build(pattern);
        if (row === this.row) return;
        if (this.rowsEls[this.row]) { this.rowsEls[this.row].classList.remove('now'); this.rowsEls[this.row].removeAttribute('aria-current'); }
        this.row = row;
        const tr = this.rowsEls[row];
        if (!tr) return;
        tr.classList.add('now');
        tr.setAttribute('aria-current', 'true');
        // Kept in view inside the box (not by scrolling the page).
        const wrap = this.box;
        const top = tr.offsetTop - wrap.clientHeight / 2 + tr.offsetHeight / 2;
        wrap.scrollTop = Math.max(0, top);
    }

    build(pattern) {
        this.shown = pattern;
        this.row = -1;
        this.rowsEls = [];
        this.box.textContent = '';
        const p = this.patterns.get(pattern);
        const caption = document.createElement('div');
        caption.className = 'pattern-caption small dim';
        caption.textContent = p ? `pattern ${pattern} · ${p.rows} rows (click a cell to edit it)` : `pattern ${pattern}: no source to show`;
        this.box.appendChild(caption);
        if (!p) return;
        const table = document.createElement('table');
        table.className = 'grid';
        const thead = document.createElement('thead');
        const head = document.createElement('tr');
        const corner = document.createElement('th');
        corner.textContent = 'row';
        head.appendChild(corner);
        for (let t = 0; t < this.tracks; t++) {
            const th = document.createElement('th');
            th.textContent = String(t + 1);
            th.classList.toggle('muted', !!this.mutes[t]);
            head.appendChild(th);
        }
        thead.appendChild(head);
        this.head = head;
        table.appendChild(thead);
        const body = document.createElement('tbody');
        for (let r = 0; r < p.rows; r++) {
            const tr = document.createElement('tr');
            tr.dataset.row = String(r);
            const th = document.createElement('th');
            th.textContent = String(r).padStart(2, '0');
            tr.appendChild(th);
            const src = p.cells.get(r);
            for (let t = 0; t < this.tracks; t++) {
                const td = document.createElement('td');
                const c = src && src.cells[t];
                td.textContent = c ? c.text.replace(/\s+/g, ' ') : '';
                if (c) {
                    td.dataset.line = String(src.line);
                    td.dataset.from = String(c.from);
                    td.dataset.to = String(c.to);
                }
                td.classList.toggle('muted', !!this.mutes[t]);
                tr.appendChild(td);
            }
            body.appendChild(tr);
            this.rowsEls.push(tr);
        }
        table.appendChild(body);
        this.box.appendChild(table);
    }
}
