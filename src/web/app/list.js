// The image list: a virtualised table. Only the rows in view exist in the
// document (a few dozen, however long the list), and a row's thumbnail is
// asked for only once scrolling has paused with the row in view.

import { imageURL } from './api.js';
import { formatBytes, formatSaving } from './format.js';
import { Status, changed, state, visibleImages } from './state.js';

const rowHeight = 56;
const overscan = 6;
const thumbPause = 120; // ms of no scrolling before thumbnails load

export function createList({ onCompare }) {
  const viewport = document.getElementById('viewport');
  const spacer = document.getElementById('spacer');
  const table = document.getElementById('table');
  const empty = document.getElementById('empty');
  const noMatch = document.getElementById('no-match');
  const selectAll = document.getElementById('select-all');
  const headers = [...document.querySelectorAll('[data-sort]')];

  let rows = []; // the images shown, in order
  let indexOf = new Map(); // id -> position in rows
  const pool = []; // row elements in use, by slot
  const loadedThumbs = new Set(); // ids whose thumbnail the browser holds already
  let scrolling = false;
  let scrollTimer = 0;
  let anchor = -1; // last clicked position, for shift-click ranges
  let focusIndex = -1;

  function makeRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');

    const cSel = cell('c-select');
    const box = document.createElement('input');
    box.type = 'checkbox';
    cSel.append(box);

    const cThumb = cell('c-thumb');
    const img = document.createElement('img');
    img.alt = '';
    img.decoding = 'async';
    img.width = 44;
    img.height = 44;
    img.addEventListener('load', () => {
      if (row.dataset.id) loadedThumbs.add(row.dataset.id);
      img.classList.add('loaded');
    });
    cThumb.append(img);

    const cPath = cell('c-path');
    const name = document.createElement('span');
    name.className = 'name';
    const folder = document.createElement('span');
    folder.className = 'folder';
    cPath.append(name, folder);

    const cOrig = cell('c-num');
    const cComp = cell('c-num');
    const cSave = cell('c-num saving');
    const cState = cell('c-state');
    const badge = document.createElement('span');
    badge.className = 'badge';
    cState.append(badge);

    const cAct = cell('c-act');
    const compare = document.createElement('button');
    compare.type = 'button';
    compare.className = 'small';
    compare.textContent = 'Compare';
    cAct.append(compare);

    row.append(cSel, cThumb, cPath, cOrig, cComp, cSave, cState, cAct);
    row.parts = { box, img, name, folder, cOrig, cComp, cSave, badge, compare };
    viewport.append(row);
    return row;
  }

  function cell(cls) {
    const c = document.createElement('span');
    c.setAttribute('role', 'cell');
    c.className = cls;
    return c;
  }

  function fill(row, img, index) {
    const p = row.parts;
    // Rows that stay in view while scrolling mostly show what they showed: write nothing then.
    const selected = state.selection.has(img.id);
    const stamp = `${index}|${img.id}|${img.status}|${img.compressedSize}|${selected}|${img.error}|${img.reason}|${img.output}`;
    if (row.stamp === stamp && !p.img.dataset.pending) return;
    row.stamp = stamp;
    row.style.transform = `translateY(${index * rowHeight}px)`;
    row.dataset.index = String(index);
    row.setAttribute('aria-rowindex', String(index + 2));
    row.classList.toggle('selected', selected);
    p.box.checked = selected;
    p.box.setAttribute('aria-label', 'Select ' + img.name);
    p.name.textContent = img.name;
    // A failed row says why in place of its folder (the row's title keeps the path).
    // A result written elsewhere says where (a WebP's name is the image's with ".webp" added).
    const why = img.status === 'failed' && img.reason;
    const where = img.compressedSize != null && img.output;
    p.folder.textContent = why ? `Failed: ${img.reason}`
      : where ? (img.output === '…' ? 'Result written elsewhere' : `→ ${img.output}`) : img.folder;
    p.folder.classList.toggle('reason', Boolean(why));
    row.title = where && img.output !== '…' ? `${img.path}\n→ ${img.output}` : img.path;
    p.cOrig.textContent = formatBytes(img.originalSize);
    p.cComp.textContent = img.compressedSize == null ? '—' : formatBytes(img.compressedSize);
    p.cSave.textContent = formatSaving(img.originalSize, img.compressedSize);
    p.badge.textContent = Status[img.status];
    p.badge.dataset.status = img.status;
    if (img.status === 'failed' && (img.reason || img.error)) p.badge.title = img.reason || img.error;
    else p.badge.removeAttribute('title');
    p.compare.disabled = img.compressedSize == null;
    p.compare.setAttribute('aria-label', 'Compare ' + img.name);
    if (row.dataset.id !== img.id) {
      row.dataset.id = img.id;
      p.img.classList.remove('loaded');
      p.img.removeAttribute('src');
      p.img.dataset.pending = img.id;
    }
    if (p.img.dataset.pending && (!scrolling || loadedThumbs.has(img.id))) loadThumb(p.img);
  }

  function loadThumb(el) {
    const id = el.dataset.pending;
    delete el.dataset.pending;
    el.src = imageURL(id, 'thumbnail');
  }

  function render() {
    const n = rows.length;
    spacer.style.height = `${n * rowHeight}px`;
    table.setAttribute('aria-rowcount', String(n + 1));
    empty.hidden = state.images.size !== 0;
    noMatch.hidden = state.images.size === 0 || n !== 0;
    const top = viewport.scrollTop;
    const height = viewport.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
    const last = Math.min(n, Math.ceil((top + height) / rowHeight) + overscan);
    const hadFocus = viewport.contains(document.activeElement) && document.activeElement !== viewport;
    // Each image keeps the row element it had, so that focus and a loaded thumbnail stay put.
    const keep = new Map();
    const spare = [];
    for (const r of pool) {
      const i = r.dataset.id ? indexOf.get(r.dataset.id) : undefined;
      if (i !== undefined && i >= first && i < last && !keep.has(r.dataset.id)) keep.set(r.dataset.id, r);
      else spare.push(r);
    }
    const used = [];
    for (let i = first; i < last; i++) {
      const r = keep.get(rows[i].id) || spare.pop() || makeRow();
      fill(r, rows[i], i);
      r.hidden = false;
      used.push(r);
    }
    for (const r of spare) {
      r.hidden = true;
      r.dataset.id = '';
      r.stamp = '';
      r.parts.img.removeAttribute('src');
      delete r.parts.img.dataset.pending;
    }
    pool.length = 0;
    pool.push(...used, ...spare);
    if (hadFocus && focusIndex >= first && focusIndex < last) focusRow(focusIndex, false);
    updateHeaders();
  }

  function updateHeaders() {
    for (const b of headers) {
      const th = b.parentElement;
      const active = state.sort.key === b.dataset.sort;
      th.setAttribute('aria-sort', active ? (state.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
    }
    let chosen = 0;
    for (const img of rows) if (state.selection.has(img.id)) chosen++;
    selectAll.checked = rows.length > 0 && chosen === rows.length;
    selectAll.indeterminate = chosen > 0 && chosen < rows.length;
  }

  function rowAt(index) {
    return pool.find((r) => !r.hidden && Number(r.dataset.index) === index);
  }

  function focusRow(index, scroll = true) {
    if (index < 0 || index >= rows.length) return;
    focusIndex = index;
    if (scroll) {
      const top = index * rowHeight;
      if (top < viewport.scrollTop) viewport.scrollTop = top;
      else if (top + rowHeight > viewport.scrollTop + viewport.clientHeight) {
        viewport.scrollTop = top + rowHeight - viewport.clientHeight;
      }
      render();
    }
    rowAt(index)?.parts.box.focus({ preventScroll: true });
  }

  function toggle(index, on, range) {
    const ids = [];
    if (range && anchor >= 0) {
      const [a, b] = anchor < index ? [anchor, index] : [index, anchor];
      for (let i = a; i <= b; i++) ids.push(rows[i].id);
    } else {
      ids.push(rows[index].id);
    }
    for (const id of ids) on ? state.selection.add(id) : state.selection.delete(id);
    anchor = index;
    changed();
  }

  viewport.addEventListener('scroll', () => {
    scrolling = true;
    clearTimeout(scrollTimer);
    scrollTimer = setTimeout(() => {
      scrolling = false;
      for (const r of pool) if (!r.hidden && r.parts.img.dataset.pending) loadThumb(r.parts.img);
    }, thumbPause);
    requestAnimationFrame(render);
  }, { passive: true });
  new ResizeObserver(() => render()).observe(viewport);

  viewport.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (!row || row.hidden) return;
    const index = Number(row.dataset.index);
    const img = rows[index];
    if (!img) return;
    focusIndex = index;
    if (e.target.closest('button')) {
      onCompare(img);
      return;
    }
    if (e.target === row.parts.box) {
      toggle(index, row.parts.box.checked, e.shiftKey);
      return;
    }
    toggle(index, !state.selection.has(img.id), e.shiftKey);
  });
  viewport.addEventListener('dblclick', (e) => {
    const row = e.target.closest('.row');
    const img = row && rows[Number(row.dataset.index)];
    if (img && img.compressedSize != null) onCompare(img);
  });
  viewport.addEventListener('focusin', (e) => {
    const row = e.target.closest('.row');
    if (row) focusIndex = Number(row.dataset.index);
  });
  viewport.addEventListener('keydown', (e) => {
    if (!e.target.closest('.row')) return;
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 };
    if (e.key in moves) {
      e.preventDefault();
      const next = Math.max(0, Math.min(rows.length - 1, focusIndex + moves[e.key]));
      if (e.shiftKey) toggle(next, true, true);
      focusRow(next);
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      focusRow(e.key === 'Home' ? 0 : rows.length - 1);
    } else if (e.key === 'Enter' && e.target.type === 'checkbox') {
      const img = rows[focusIndex];
      if (img && img.compressedSize != null) {
        // The dialog takes the focus at once; left to itself, this same key
        // would then press the dialog's Close button.
        e.preventDefault();
        onCompare(img);
      }
    }
  });

  selectAll.addEventListener('change', () => {
    for (const img of rows) selectAll.checked ? state.selection.add(img.id) : state.selection.delete(img.id);
    changed();
  });
  for (const b of headers) {
    b.addEventListener('click', () => {
      const key = b.dataset.sort;
      state.sort = { key, dir: state.sort.key === key ? -state.sort.dir : key === 'path' || key === 'state' ? 1 : -1 };
      // A new order starts at its top: the old position shows unrelated rows.
      viewport.scrollTop = 0;
      focusIndex = 0;
      changed();
    });
  }

  return {
    update() {
      const next = visibleImages();
      if (next !== rows) indexOf = new Map(next.map((img, i) => [img.id, i]));
      rows = next;
      if (focusIndex >= rows.length) focusIndex = rows.length - 1;
      render();
    },
    shown: () => rows,
  };
}
