// The HTML report's own style and script, written into every page. The script reads the rows from the
// page's data, never from the table, and puts texts into the page only as text nodes.
namespace kelvane::cli::html_page {

// A const pointer at namespace scope has internal linkage by default, so each text is declared
// extern before it is defined. The definitions below take external linkage from these
// declarations, and another source file can then name them through the same declarations. Without
// these lines the definitions would stay private to this source file, and such a use would fail to
// link. The first const protects the characters, the second the pointer itself, so neither can be
// pointed at another text. The characters have static storage: they last for the whole run and
// nobody frees them.
extern const char* const kStyle;
extern const char* const kScript;

// Several class names here are put together by the script, so a search for them in full won't find
// their use. A verdict's badge gets "v-" plus its word, and a TTL bar gets "f" plus the initial
// TTL: 64 gives f64. A new verdict word needs its own v- rule, or its white text has no
// background; a new initial TTL without a rule gets SVG's default black. The sort arrows hang on
// aria-sort, which render() sets on the header cells. "all: unset" also removes the focus outline,
// so the focus-visible rules must put one back for keyboard users.
const char* const kStyle = R"CSS(
:root { --fg: #1d232b; --muted: #5b6673; --line: #d8dde3; --head: #f2f4f7; --accent: #1f5fa8;
  --nat: #b3261e; --proxy: #8a4baf; --reused: #a0522d; --plain: #2e7d32; --routed: #2f6f9f; --gear: #8d6e00;
  --unknown: #6b7280;
  --f32: #7b8794; --f64: #2f6f9f; --f128: #c0631c; --f255: #8d6e00; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1400px; padding: 0 1.2rem 2rem; color: var(--fg);
  font: 14px/1.45 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; }
h1 { font-size: 1.4rem; margin: 1rem 0 .6rem; }
code { font: 13px "DejaVu Sans Mono", "Liberation Mono", monospace; }
#summary { display: flex; flex-wrap: wrap; gap: 1rem 3rem; align-items: flex-start; margin-bottom: 1rem; }
#summary dl { display: grid; grid-template-columns: max-content 1fr; gap: .2rem 1rem; margin: 0; }
#summary dt { color: var(--muted); }
#summary dd { margin: 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid var(--line); padding: .3rem .55rem; text-align: left; vertical-align: top; }
thead th { background: var(--head); position: sticky; top: 0; z-index: 1; white-space: nowrap; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.time { white-space: nowrap; font-variant-numeric: tabular-nums; }
td.address { white-space: nowrap; font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; }
td.reasons div { margin: 0 0 .15rem; }
#addresses { width: 100%; }
#addresses tbody tr:hover { background: #f7f9fc; }
.verdict { display: inline-block; min-width: 4.8em; padding: 0 .4em; border-radius: .7em; color: #fff;
  text-align: center; font-weight: 600; font-size: 12px; line-height: 1.6; }
.v-nat { background: var(--nat); } .v-proxy { background: var(--proxy); } .v-reused { background: var(--reused); }
.v-plain { background: var(--plain); }
.v-routed { background: var(--routed); } .v-gear { background: var(--gear); } .v-unknown { background: var(--unknown); }
#controls { display: flex; flex-wrap: wrap; gap: .5rem 1.2rem; align-items: center; margin: .4rem 0 .6rem; }
#controls label { white-space: nowrap; }
#controls input[type=search] { font: inherit; padding: .15rem .4rem; width: 14em; }
#controls button, .pager button { font: inherit; padding: .1rem .6rem; }
th button.sort { all: unset; cursor: pointer; }
th button.sort:focus-visible, td button.open:focus-visible { outline: 2px solid var(--accent); }
th[aria-sort=ascending] button.sort::after { content: " \25B2"; font-size: 10px; }
th[aria-sort=descending] button.sort::after { content: " \25BC"; font-size: 10px; }
td button.open { all: unset; cursor: pointer; color: var(--accent); text-decoration: underline dotted; }
tr.detail > td { background: #fafbfc; padding: .6rem .8rem 1rem; }
.detail-box { display: flex; flex-wrap: wrap; gap: 1rem 2.5rem; }
.detail-box h3 { font-size: 13px; margin: 0 0 .35rem; color: var(--muted); font-weight: 600; }
.detail-box table td, .detail-box table th { padding: .15rem .5rem; }
.detail-box .agent { max-width: 42rem; overflow-wrap: anywhere; font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
svg text { font: 11px "DejaVu Sans", "Liberation Sans", Arial, sans-serif; fill: var(--fg); }
svg .axis { stroke: var(--line); }
.f32 { fill: var(--f32); } .f64 { fill: var(--f64); } .f128 { fill: var(--f128); } .f255 { fill: var(--f255); }
.fother { fill: #b9c0c8; } .tl { fill: var(--nat); }
#status { color: var(--muted); }
.pager { display: flex; gap: .4rem; align-items: center; margin: .6rem 0; }
)CSS";

// Rows are arrays read by position, so the constants from A to CONFIDENCE must match the order in
// which the data is written. A changed filter or sort needs rebuild(), which refills view and
// pulls the page back into range (120 matches make 2 pages); paging and opening a row need only
// render(). Scores sort as rounded hundredths, so 0.701 and 0.704, both shown as 0.70, tie and
// fall back to address order. A timeline's first entry is an exponent: with interval_ms 1000 and
// exponent 2, bars are 4 s wide and the third starts at +8 s. The first rebuild() must follow
// status and pagers, which render() uses.
const char* const kScript = R"JS(
(function () {
  'use strict';
  const data = JSON.parse(document.getElementById('kelvane-data').textContent);
  const V = data.verdicts, rows = data.rows, logs = data.logs, texts = data.texts, agents = data.agents;
  const A = 0, VERDICT = 1, SCORE = 2, LISTED = 3, ONLINK = 4, DATAGRAMS = 5, SUSPECTS = 6, BROWSERS = 7,
        FIRST = 8, LAST = 9, REASONS = 10, TTLS = 11, UNCOUNTED = 12, TIMELINE = 13, PROTOCOLS = 14, SYNS = 15,
        AGENTS = 16, MACHINES = 17, CONFIDENCE = 18;
  const PAGE = 100;
  const SVG = 'http://www.w3.org/2000/svg';
  const table = document.getElementById('addresses');
  const tbody = table.tBodies[0];
  const note = document.getElementById('static-note');
  if (note) note.remove();

  // The data comes in ascending order of address: a row's index is its place in that order.

  function el(name, attrs, text) {
    const e = document.createElement(name);
    if (attrs) for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function svgEl(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    if (attrs) for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  const two = n => (n < 10 ? '0' : '') + n;
  function timeText(ms, withMs) {
    if (ms === null) return '\u2013';
    const d = new Date(ms);
    let t = d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
            two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
    if (withMs) t += '.' + String(d.getUTCMilliseconds()).padStart(3, '0');
    return t;
  }
  const scoreText = s => s.toFixed(2);

  // The view: filter, order, page.
  const state = { key: 'score', dir: -1, verdicts: new Set(V), prefix: '', page: 0, open: new Set() };
  let view = [];

  const keyOf = {
    address: i => i,
    verdict: i => rows[i][VERDICT],
    score: i => Math.round(rows[i][SCORE] * 100),
    datagrams: i => rows[i][DATAGRAMS],
    suspects: i => rows[i][SUSPECTS],
    browsers: i => rows[i][BROWSERS] === null ? -1 : rows[i][BROWSERS],
    first: i => rows[i][FIRST] === null ? -Infinity : rows[i][FIRST],
    last: i => rows[i][LAST] === null ? -Infinity : rows[i][LAST],
    reasons: i => rows[i][REASONS].length ? rows[i][REASONS][0][0] : '',
  };

  function rebuild() {
    view = [];
    for (let i = 0; i < rows.length; ++i) {
      if (!state.verdicts.has(V[rows[i][VERDICT]])) continue;
      if (state.prefix && !rows[i][A].startsWith(state.prefix)) continue;
      view.push(i);
    }
    const key = keyOf[state.key], dir = state.dir;
    const keys = new Array(rows.length);
    for (const i of view) keys[i] = key(i);
    // Equal keys in ascending order of address, whichever way the column goes.
    view.sort((x, y) => {
      const a = keys[x], b = keys[y];
      if (a < b) return -dir;
      if (a > b) return dir;
      return x - y;
    });
    const pages = Math.max(1, Math.ceil(view.length / PAGE));
    if (state.page >= pages) state.page = pages - 1;
    render();
  }

  function cell(tr, text, cls) {
    const td = el('td', cls ? { class: cls } : null, text);
    tr.appendChild(td);
    return td;
  }

  function rowOf(i) {
    const r = rows[i];
    const tr = el('tr', { 'data-row': String(i) });
    const td = el('td', { class: 'address' });
    const button = el('button', { class: 'open', type: 'button', 'aria-expanded': String(state.open.has(i)),
                                  title: 'Show the evidence of ' + r[A] }, r[A]);
    button.addEventListener('click', () => toggle(i));
    td.appendChild(button);
    tr.appendChild(td);
    const vd = el('td');
    vd.appendChild(el('span', { class: 'verdict v-' + V[r[VERDICT]] }, V[r[VERDICT]]));
    tr.appendChild(vd);
    cell(tr, scoreText(r[SCORE]), 'num');
    cell(tr, String(r[DATAGRAMS]), 'num');
    cell(tr, String(r[SUSPECTS]), 'num');
    if (logs) cell(tr, r[BROWSERS] === null ? '' : String(r[BROWSERS]), 'num');
    cell(tr, timeText(r[FIRST]), 'time');
    cell(tr, timeText(r[LAST]), 'time');
    const reasons = el('td', { class: 'reasons' });
    for (const [word, text] of r[REASONS]) {
      const div = el('div');
      div.appendChild(el('b', null, word));
      div.appendChild(document.createTextNode(': ' + texts[text]));
      reasons.appendChild(div);
    }
    tr.appendChild(reasons);
    return tr;
  }

  function render() {
    const fragment = document.createDocumentFragment();
    const start = state.page * PAGE;
    for (const i of view.slice(start, start + PAGE)) {
      fragment.appendChild(rowOf(i));
      if (state.open.has(i)) fragment.appendChild(detailOf(i));
    }
    tbody.replaceChildren(fragment);
    for (const th of table.tHead.rows[0].cells) {
      th.setAttribute('aria-sort', th.dataset.key === state.key ? (state.dir > 0 ? 'ascending' : 'descending') : 'none');
    }
    const pages = Math.max(1, Math.ceil(view.length / PAGE));
    status.textContent = view.length === 0 ? 'No address matches.' :
        'Addresses ' + (start + 1) + '\u2013' + Math.min(start + PAGE, view.length) + ' of ' + view.length +
        (view.length < rows.length ? ' (of ' + rows.length + ' in all)' : '');
    for (const p of pagers) {
      p.label.textContent = 'page ' + (state.page + 1) + ' of ' + pages;
      p.prev.disabled = state.page === 0;
      p.next.disabled = state.page + 1 >= pages;
    }
  }

  function toggle(i) {
    if (state.open.has(i)) state.open.delete(i); else state.open.add(i);
    render();
  }

  // The detail of an address, drawn when it is opened.
  function detailOf(i) {
    const r = rows[i];
    const tr = el('tr', { class: 'detail', 'data-detail': r[A] });
    const td = el('td', { colspan: String(table.tHead.rows[0].cells.length) });
    const box = el('div', { class: 'detail-box' });
    box.appendChild(factsOf(r));
    box.appendChild(ttlChart(r));
    box.appendChild(timeline(r));
    if (logs) box.appendChild(browserList(r));
    td.appendChild(box);
    tr.appendChild(td);
    return tr;
  }

  function factsOf(r) {
    const div = el('div', { class: 'facts' });
    div.appendChild(el('h3', null, r[A]));
    const t = el('table');
    const add = (k, v) => {
      const tr = el('tr');
      tr.appendChild(el('th', null, k));
      tr.appendChild(el('td', null, v));
      t.appendChild(tr);
    };
    const p = r[PROTOCOLS];
    add('verdict', V[r[VERDICT]] + ' (score ' + scoreText(r[SCORE]) + ', confidence ' + scoreText(r[CONFIDENCE]) + ')');
    add('listed as a possible NAT', r[LISTED] ? 'yes' : 'no');
    add('on-link', ['yes', 'no', 'unknown'][r[ONLINK]]);
    add('datagrams', r[DATAGRAMS] + ' (TCP ' + p[0] + ', UDP ' + p[1] + ', ICMP ' + p[2] + ', other ' + p[3] + ')');
    add('suspect', String(r[SUSPECTS]));
    add('TCP SYNs', String(r[SYNS]));
    add('machines at least', r[MACHINES][0] + (r[MACHINES][1].length ? ' (by ' + r[MACHINES][1].join(', ') + ')' : ''));
    add('first seen', timeText(r[FIRST], true));
    add('last seen', timeText(r[LAST], true));
    div.appendChild(t);
    return div;
  }

  function barChart(cls, title, bars, empty) {
    const div = el('div', { class: cls });
    div.appendChild(el('h3', null, title));
    if (bars.length === 0) {
      div.appendChild(el('p', null, empty));
      return div;
    }
    const w = 46, h = 120, top = 16, left = 8, bottom = 34;
    const most = Math.max(1, ...bars.map(b => b.value));
    const svg = svgEl('svg', { width: String(left * 2 + bars.length * w), height: String(top + h + bottom),
                               role: 'img', 'aria-label': title });
    svg.appendChild(svgEl('line', { class: 'axis', x1: String(left), x2: String(left + bars.length * w),
                                    y1: String(top + h), y2: String(top + h) }));
    bars.forEach((b, k) => {
      const bh = Math.max(b.value > 0 ? 1 : 0, Math.round(h * b.value / most));
      const x = left + k * w + 6;
      const rect = svgEl('rect', { class: 'bar ' + b.cls, x: String(x), y: String(top + h - bh), width: String(w - 12),
                                   height: String(bh) });
      rect.appendChild(svgEl('title', null, b.tip));
      svg.appendChild(rect);
      svg.appendChild(svgEl('text', { x: String(x + (w - 12) / 2), y: String(top + h - bh - 3), 'text-anchor': 'middle' },
                            String(b.value)));
      svg.appendChild(svgEl('text', { x: String(x + (w - 12) / 2), y: String(top + h + 13), 'text-anchor': 'middle' },
                            b.label));
      if (b.label2) svg.appendChild(svgEl('text', { x: String(x + (w - 12) / 2), y: String(top + h + 26),
                                                     'text-anchor': 'middle' }, b.label2));
    });
    div.appendChild(svg);
    return div;
  }

  function ttlChart(r) {
    const bars = r[TTLS].slice().sort((a, b) => a[1] - b[1] || a[2] - b[2]).map(([ttl, family, distance, n]) => ({
      value: n, cls: 'f' + family, label: 'TTL ' + ttl, label2: family + ' \u2212' + distance,
      tip: n + (n === 1 ? ' datagram' : ' datagrams') + ' with TTL ' + ttl + ': initial TTL ' + family + ', ' + distance +
           (distance === 1 ? ' hop' : ' hops')
    }));
    if (r[UNCOUNTED] > 0) bars.push({ value: r[UNCOUNTED], cls: 'fother', label: 'other', label2: 'TTLs',
                                      tip: r[UNCOUNTED] + (r[UNCOUNTED] === 1 ? ' datagram' : ' datagrams') + ' with further TTLs' });
    return barChart('ttl-chart', data.labels.ttl_title, bars, data.labels.ttl_empty);
  }

  function timeline(r) {
    const t = r[TIMELINE], width = data.interval_ms * Math.pow(2, t[0]) / 1000;
    const bars = t.slice(1).map((n, k) => ({
      value: n, cls: 'tl', label: '+' + (k * width) + ' s',
      tip: n + (n === 1 ? ' suspect datagram' : ' suspect datagrams') + ' from ' + (k * width) + ' s to ' + ((k + 1) * width) + ' s after the first datagram'
    }));
    return barChart('timeline', data.labels.timeline_title.replace('%s', String(width)), bars,
                    data.labels.timeline_empty);
  }

  function browserList(r) {
    const div = el('div', { class: 'browsers' });
    div.appendChild(el('h3', null, 'Browsers in the access logs'));
    if (r[AGENTS].length === 0) {
      div.appendChild(el('p', null, 'None.'));
      return div;
    }
    const t = el('table');
    const head = el('tr');
    head.appendChild(el('th', null, 'User-Agent'));
    head.appendChild(el('th', { class: 'num' }, 'Requests'));
    t.appendChild(head);
    for (const [agent, n] of r[AGENTS]) {
      const tr = el('tr');
      tr.appendChild(el('td', { class: 'agent' }, agents[agent]));
      tr.appendChild(el('td', { class: 'num' }, String(n)));
      t.appendChild(tr);
    }
    div.appendChild(t);
    const more = (r[BROWSERS] || 0) - r[AGENTS].length;
    if (more > 0) div.appendChild(el('p', null, more + ' more with fewer requests, not in the page.'));
    return div;
  }

  // The controls, made here: without the script they would do nothing.
  const controls = document.getElementById('controls');
  const counts = V.map(() => 0);
  for (const r of rows) counts[r[VERDICT]]++;
  V.forEach((word, v) => {
    if (counts[v] === 0) return;
    const label = el('label');
    const box = el('input', { type: 'checkbox', name: 'verdict', value: word });
    box.checked = true;
    box.addEventListener('change', () => {
      if (box.checked) state.verdicts.add(word); else state.verdicts.delete(word);
      state.page = 0;
      rebuild();
    });
    label.appendChild(box);
    label.appendChild(document.createTextNode(' '));
    label.appendChild(el('span', { class: 'verdict v-' + word }, word));
    label.appendChild(document.createTextNode(' ' + counts[v]));
    controls.appendChild(label);
  });
  const search = el('input', { type: 'search', id: 'prefix', placeholder: 'address starts with', 'aria-label': 'address starts with' });
  search.addEventListener('input', () => { state.prefix = search.value.trim(); state.page = 0; rebuild(); });
  controls.appendChild(search);
  const status = el('span', { id: 'status', role: 'status' });
  controls.appendChild(status);

  const pagers = [];
  function pager(where) {
    const div = el('div', { class: 'pager' });
    const prev = el('button', { type: 'button', class: 'prev' }, '\u2039 previous');
    const next = el('button', { type: 'button', class: 'next' }, 'next \u203A');
    const label = el('span');
    prev.addEventListener('click', () => { state.page--; render(); });
    next.addEventListener('click', () => { state.page++; render(); });
    div.append(prev, label, next);
    where(div);
    pagers.push({ prev, next, label });
  }
  pager(d => table.before(d));
  pager(d => table.after(d));

  for (const th of table.tHead.rows[0].cells) {
    const key = th.dataset.key;
    const button = el('button', { class: 'sort', type: 'button' }, th.textContent);
    th.textContent = '';
    th.appendChild(button);
    button.addEventListener('click', () => {
      if (state.key === key) state.dir = -state.dir;
      else { state.key = key; state.dir = key === 'address' || key === 'verdict' || key === 'reasons' ? 1 : -1; }
      state.page = 0;
      rebuild();
    });
  }
  for (const k of ['score', 'datagrams', 'suspects', 'browsers']) {
    const th = table.tHead.querySelector('th[data-key=' + k + ']');
    if (th) th.classList.add('num');
  }
  rebuild();
  document.documentElement.dataset.ready = 'true';
})();
)JS";

}  // namespace kelvane::cli::html_page
