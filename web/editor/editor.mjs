// The source editor of the web player: CodeMirror 6 with the .qsong syntax highlighted, the
// compile error marked at its line and column, completion of block and field names from the
// compiler's own tables, and folding of the blocks (song, track, instrument, zone, slot, patch,
// pattern ... end). Bundled into the page's editor.js by web/build.
import { EditorState, Compartment, StateEffect, StateField, RangeSet } from '@codemirror/state';
import { EditorView, Decoration, GutterMarker, gutter, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection } from '@codemirror/view';
import { StreamLanguage, foldService, foldGutter, foldedRanges, foldKeymap, syntaxHighlighting, HighlightStyle, indentUnit } from '@codemirror/language';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { autocompletion, completionKeymap } from '@codemirror/autocomplete';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { tags } from '@lezer/highlight';

// The compile error: its word marked in the text, a marker in a gutter beside its line, the
// message as the mark's title. Edits move it along; a new error or none replaces it.
const setError = StateEffect.define();
const errorMark = Decoration.mark({ class: 'cm-error-mark' });
class ErrorMarker extends GutterMarker {
    constructor(message) { super(); this.message = message; }
    toDOM() {
        const e = document.createElement('span');
        e.className = 'cm-error-marker';
        e.textContent = '●';
        e.title = this.message;
        return e;
    }
}
const errorField = StateField.define({
    create: () => ({ marks: Decoration.none, gutter: RangeSet.empty }),
    update(value, tr) {
        let { marks, gutter: g } = value;
        marks = marks.map(tr.changes);
        g = g.map(tr.changes);
        for (const e of tr.effects) {
            if (!e.is(setError)) continue;
            if (!e.value) {
                marks = Decoration.none;
                g = RangeSet.empty;
            } else {
                const { from, to, message } = e.value;
                marks = Decoration.set([errorMark.range(from, to)]);
                g = RangeSet.of([new ErrorMarker(message).range(tr.state.doc.lineAt(from).from)]);
            }
        }
        return { marks, gutter: g };
    },
    provide: (f) => EditorView.decorations.from(f, (v) => v.marks),
});
const errorGutter = gutter({ class: 'cm-error-gutter', markers: (view) => view.state.field(errorField).gutter });

// Lines that open a block closed by `end`.
const BlockStart = /^\s*(song|track|instrument|zone|slot|patch|pattern)\b/;
const BlockEnd = /^\s*end\b/;
const Sections = ['song', 'track', 'instrument', 'pattern', 'order'];

const qsong = StreamLanguage.define({
    name: 'qsong',
    startState: () => ({ lineStart: true }),
    token(stream, state) {
        if (stream.sol()) state.lineStart = true;
        if (stream.eatSpace()) return null;
        if (stream.peek() === ';') { stream.skipToEnd(); return 'comment'; }
        const first = state.lineStart;
        state.lineStart = false;
        if (stream.match(/^"(?:[^"\\]|\\.)*"?/)) return 'string';
        if (stream.eat('|')) return 'separator';
        if (first && stream.match(/^(qolv-song|song|track|instrument|zone|slot|patch|pattern|order|end)\b/)) return 'keyword';
        if (stream.match(/^(===|\.\.\.|[A-G][-#]\d)(?=\s|\||$)/)) return 'literal';
        if (stream.match(/^[A-Z][A-Za-z]*(?::[0-9A-Fa-f]{2})?(?=\s|\||$)/)) return 'atom';
        if (stream.match(/^-?(?:0x[0-9A-Fa-f]+|\d+\.?\d*(?:e[-+]?\d+)?|\.\d+)(?=\s|\||$)/)) return 'number';
        if (stream.match(/^\.\.?(?=\s|\||$)/)) return 'meta';
        if (first && stream.match(/^[A-Za-z][\w-]*/)) return 'propertyName';
        if (stream.match(/^[A-Za-z][\w-]*/)) return 'variableName';
        stream.next();
        return null;
    },
    languageData: { commentTokens: { line: ';' } },
});

const style = HighlightStyle.define([
    { tag: tags.comment, color: '#9aa4b1', fontStyle: 'italic' },
    { tag: tags.keyword, color: '#7fd6bd', fontWeight: '600' },
    { tag: tags.propertyName, color: '#a9c7ff' },
    { tag: tags.string, color: '#e8c37c' },
    { tag: tags.number, color: '#f0a3c4' },
    { tag: tags.literal, color: '#e4e8ee', fontWeight: '600' },
    { tag: tags.atom, color: '#ffb27a' },
    { tag: tags.separator, color: '#8d98a8' },
    { tag: tags.meta, color: '#8d98a8' },
    { tag: tags.variableName, color: '#d6dde6' },
]);

// A block folds from the end of its first line to the end of its `end` line's predecessor.
const folding = foldService.of((state, lineStart) => {
    const line = state.doc.lineAt(lineStart);
    if (!BlockStart.test(line.text)) return null;
    let depth = 0;
    for (let n = line.number + 1; n <= state.doc.lines; n++) {
        const t = state.doc.line(n).text.replace(/;.*$/, '');
        if (BlockStart.test(t)) depth++;
        else if (BlockEnd.test(t)) {
            if (depth === 0) return n - 1 > line.number ? { from: line.to, to: state.doc.line(n - 1).to } : null;
            depth--;
        }
    }
    return null;
});

// The block the line at `pos` lies in: 'top', or the keyword of the innermost open block.
function blockAt(state, pos) {
    const stack = [];
    const here = state.doc.lineAt(pos).number;
    for (let n = 1; n < here; n++) {
        const t = state.doc.line(n).text.replace(/;.*$/, '');
        const m = BlockStart.exec(t);
        if (m) stack.push(m[1]);
        else if (BlockEnd.test(t)) stack.pop();
    }
    return stack.length ? stack[stack.length - 1] : 'top';
}

function completer(names) {
    const nested = { top: Sections, instrument: ['zone', 'slot', 'patch', 'end'], song: ['end'], track: ['end'],
        zone: ['end'], slot: ['end'], patch: ['end'], pattern: ['end'] };
    const valuesOf = (field) => {
        if (/^wave[12]$/.test(field)) return names.waves;
        if (/filterMode/i.test(field)) return names.filterModes;
        if (/loopMode/i.test(field)) return names.loopModes;
        if (field === 'mod') return names.modRows.concat(names.modColumns);
        if (field === 'modRow') return names.modRows;
        if (names.zoneLines.includes(field)) return names.sampleSources.concat(names.encodings);
        return null;
    };
    return (ctx) => {
        const word = ctx.matchBefore(/[A-Za-z][\w-]*/);
        if (!word && !ctx.explicit) return null;
        const from = word ? word.from : ctx.pos;
        const line = ctx.state.doc.lineAt(ctx.pos);
        const before = line.text.slice(0, from - line.from);
        const block = blockAt(ctx.state, ctx.pos);
        let options;
        if (/^\s*$/.test(before)) {
            const fields = block === 'top' || block === 'pattern' ? [] : (names[block] || []);
            const zoneLines = block === 'zone' ? names.zoneLines : [];
            options = [...fields.map((f) => ({ label: f, type: 'property' })), ...zoneLines.map((f) => ({ label: f, type: 'property' })),
                ...(nested[block] || []).map((k) => ({ label: k, type: 'keyword' }))];
        } else {
            const field = /^\s*([A-Za-z][\w-]*)/.exec(before);
            const values = block === 'pattern' ? names.effects : (field && valuesOf(field[1]));
            if (!values) return null;
            options = values.map((v) => ({ label: v, type: block === 'pattern' ? 'function' : 'enum' }));
        }
        return options.length ? { from, options, validFor: /^[\w-]*$/ } : null;
    };
}

const theme = EditorView.theme({
    '&': { color: '#e4e8ee', backgroundColor: '#0d1014', height: '100%', fontSize: '13px' },
    '.cm-content': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace', caretColor: '#e4e8ee' },
    '.cm-scroller': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace', lineHeight: '1.45' },
    '.cm-gutters': { backgroundColor: '#12151a', color: '#9aa4b1', borderRight: '1px solid #2b323d' },
    '.cm-activeLine': { backgroundColor: '#151b22' },
    '.cm-activeLineGutter': { backgroundColor: '#1b2028' },
    '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: '#2e4a5e !important' },
    '.cm-tooltip': { backgroundColor: '#1b2028', color: '#e4e8ee', border: '1px solid #6f7a8a' },
    '.cm-tooltip-autocomplete ul li[aria-selected]': { backgroundColor: '#2e4a5e', color: '#fff' },
    '.cm-error-mark': { textDecoration: 'underline wavy #ec6d6d', backgroundColor: '#4a1f24' },
    '.cm-error-gutter .cm-gutterElement': { color: '#ec6d6d', padding: '0 2px', cursor: 'default' },
    '.cm-foldPlaceholder': { backgroundColor: '#1b2028', color: '#9aa4b1', border: '1px solid #6f7a8a' },
}, { dark: true });

// parent: the element to fill; onChange(): the text changed by the user; names: the compiler's
// tables (see the tools' names()), or null until they are known.
export function createEditor(parent, { doc = '', onChange = () => {}, names = null, label = 'Song source' } = {}) {
    const complete = new Compartment();
    let quiet = false;
    const view = new EditorView({
        parent,
        state: EditorState.create({
            doc,
            extensions: [
                lineNumbers(), errorField, errorGutter, foldGutter(), history(), drawSelection(), highlightActiveLine(),
                highlightActiveLineGutter(), highlightSelectionMatches(), indentUnit.of('  '),
                qsong, syntaxHighlighting(style), folding, theme,
                complete.of(names ? autocompletion({ override: [completer(names)] }) : []),
                keymap.of([...completionKeymap, ...foldKeymap, ...searchKeymap, ...historyKeymap, ...defaultKeymap, indentWithTab]),
                EditorView.contentAttributes.of({ 'aria-label': label, spellcheck: 'false', autocapitalize: 'off', autocorrect: 'off' }),
                EditorView.updateListener.of((u) => { if (u.docChanged && !quiet) onChange(); }),
            ],
        }),
    });
    return {
        view,
        get value() { return view.state.doc.toString(); },
        // Replaces the text (not an edit of the user's: no change is reported).
        set value(text) {
            quiet = true;
            view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: 0 } });
            view.dispatch({ effects: setError.of(null) });
            quiet = false;
        },
        setNames(n) { view.dispatch({ effects: complete.reconfigure(autocompletion({ override: [completer(n)] })) }); },
        // Marks the compile error at line:column (from 1), to the end of the token there.
        markError(line, column, message) {
            const doc = view.state.doc;
            if (line < 1 || line > doc.lines) return;
            const l = doc.line(line);
            const from = Math.min(l.to, l.from + Math.max(0, column - 1));
            const rest = l.text.slice(from - l.from);
            const len = Math.max(1, (/^\S+/.exec(rest) || [''])[0].length);
            const to = Math.min(l.to, from + len);
            view.dispatch({ effects: setError.of({ from, to: Math.max(to, from), message }) });
        },
        clearError() { view.dispatch({ effects: setError.of(null) }); },
        // Selects from..to (offsets in the text) and shows it.
        select(from, to) {
            view.dispatch({ selection: { anchor: from, head: to }, scrollIntoView: true });
            view.focus();
        },
        selection() { const s = view.state.selection.main; return { from: s.from, to: s.to }; },
        focus() { view.focus(); },
        // The folded stretches, as line numbers: [{from, to}] (the first line stays shown).
        folds() {
            const out = [];
            foldedRanges(view.state).between(0, view.state.doc.length, (from, to) => {
                out.push({ from: view.state.doc.lineAt(from).number, to: view.state.doc.lineAt(to).number });
            });
            return out;
        },
    };
}
