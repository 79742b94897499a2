// The compare view: an image's original and compressed forms, either as one
// picture split by a line the user moves or side by side, zoomed and panned
// together, with their sizes.
//
// Both images keep their natural size in the document and are placed by one
// CSS transform, so zooming and panning a 24-megapixel photo repaints nothing
// but the transform; they are decoded once, before they are shown.

import { imageURL } from './api.js';
import { formatBytes, formatCount, formatSaving } from './format.js';

const maxScale = 32;
const ladder = [0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32]; // what + and − step through
const wheelRate = 0.0015; // zoom factor e^(-rate) per pixel of wheel travel

export function createCompare() {
  const $ = (id) => document.getElementById(id);
  const dialog = $('compare');
  const title = $('compare-title');
  const path = $('compare-path');
  const stage = $('compare-stage');
  const frames = [$('compare-frame-original'), $('compare-frame-compressed')];
  const frame = frames[0]; // the two always have one size
  const pics = [$('compare-original'), $('compare-compressed')];
  const divider = $('compare-divider');
  const message = $('compare-message');
  const zoomText = $('compare-zoom');
  const fitButton = $('compare-fit');
  const actualButton = $('compare-actual');
  const modeButtons = { split: $('compare-mode-split'), side: $('compare-mode-side') };
  const originalCaption = $('compare-original-caption');
  const compressedCaption = $('compare-compressed-caption');

  let returnFocus = null;
  let current = null; // the image shown
  let loading = 0; // bumped by each open and close, so a late decode of an earlier image is dropped
  let size = null; // the original's natural size, once decoded
  let view = { w: 0, h: 0 }; // one frame's size in CSS pixels
  let scale = 1; // CSS pixels per image pixel
  let x = 0; // where the image's top left corner is in the frame
  let y = 0;
  let fitted = true; // follows the window's size until zoomed
  let split = 50; // percent of the width that shows the original
  let drawQueued = false;

  const ratio = () => window.devicePixelRatio || 1;
  const fitScale = () => (size ? Math.min(1, view.w / size.w, view.h / size.h) : 1);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // A picture smaller than the frame is centred; a larger one always covers it.
  function place() {
    const axis = (pos, content, room) => (content <= room ? (room - content) / 2 : clamp(pos, room - content, 0));
    x = axis(x, size.w * scale, view.w);
    y = axis(y, size.h * scale, view.h);
    draw();
  }

  function draw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(() => {
      drawQueued = false;
      if (!size) return;
      // Each image's corner on a whole device pixel of the screen, wherever the
      // layout put its frame: at 100% nothing is resampled then.
      const snap = (v) => Math.round(v * ratio()) / ratio();
      const at = frames.map((f) => f.getBoundingClientRect());
      pics.forEach((p, i) => {
        const { left, top } = at[i];
        p.style.transform = `translate(${snap(left + x) - left}px, ${snap(top + y) - top}px) scale(${scale})`;
      });
      // Enlarged, each image pixel shows as a sharp square: smoothing would hide the artefacts being judged.
      stage.classList.toggle('magnified', scale * ratio() >= 2);
      const pct = Math.round(scale * 100);
      const screen = ratio() !== 1 && Math.abs(scale * ratio() - 1) < 1e-6 ? ' · 1:1' : '';
      zoomText.textContent = fitted ? `Fit · ${pct}%` : `${pct}%${screen}`;
      fitButton.setAttribute('aria-pressed', String(fitted));
      actualButton.setAttribute('aria-pressed', String(scale === 1));
    });
  }

  function fit() {
    if (!size) return;
    scale = fitScale();
    fitted = true;
    place();
  }

  // Zooms to `s`, keeping the image point under (px, py) of the frame where it is.
  function zoomTo(s, px = view.w / 2, py = view.h / 2) {
    if (!size) return;
    const lo = fitScale();
    s = clamp(s, lo, maxScale);
    x = px - ((px - x) * s) / scale;
    y = py - ((py - y) * s) / scale;
    scale = s;
    fitted = s === lo;
    place();
  }

  function zoomStep(dir) {
    const steps = [...ladder, 1 / ratio(), fitScale()].sort((a, b) => a - b);
    const next = dir > 0 ? steps.find((s) => s > scale * 1.001) : steps.reverse().find((s) => s < scale / 1.001);
    zoomTo(next ?? scale);
  }

  function panBy(dx, dy) {
    if (!size) return;
    x += dx;
    y += dy;
    place();
  }

  function setSplit(v) {
    split = Math.round(clamp(v, 0, 100) * 10) / 10;
    stage.style.setProperty('--split', `${split}%`);
    const shown = Math.round(split);
    divider.setAttribute('aria-valuenow', String(split));
    divider.setAttribute('aria-valuetext', `${shown}% original, ${100 - shown}% compressed`);
  }

  function setMode(mode) {
    stage.dataset.mode = mode;
    for (const [m, b] of Object.entries(modeButtons)) b.setAttribute('aria-pressed', String(m === mode));
    divider.hidden = mode !== 'split';
  }

  // A new frame size (the window, or the layout) keeps a fitted picture fitted,
  // and otherwise the image point at the frame's centre.
  new ResizeObserver(() => {
    const w = frame.clientWidth;
    const h = frame.clientHeight;
    if (!w || !h || (w === view.w && h === view.h)) return;
    const cx = (view.w / 2 - x) / scale;
    const cy = (view.h / 2 - y) / scale;
    view = { w, h };
    if (!size) return;
    if (fitted) return fit();
    x = w / 2 - cx * scale;
    y = h / 2 - cy * scale;
    place();
  }).observe(frame);

  // Dragging: the split line when it is grabbed, the picture anywhere else.
  let drag = null;
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !size) return;
    // Measured from where the drag began, so that snapping to device pixels never adds up.
    drag = { id: e.pointerId, split: e.target === divider, fromX: e.clientX - x, fromY: e.clientY - y };
    stage.setPointerCapture(e.pointerId);
    stage.classList.add('dragging');
    e.preventDefault(); // no text selection; focus moves below
    (drag.split ? divider : stage).focus({ preventScroll: true });
  });
  stage.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    if (drag.split) {
      const r = stage.getBoundingClientRect();
      setSplit(((e.clientX - r.left) / r.width) * 100);
    } else {
      x = e.clientX - drag.fromX;
      y = e.clientY - drag.fromY;
      place();
    }
  });
  const endDrag = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    stage.classList.remove('dragging');
  };
  stage.addEventListener('pointerup', endDrag);
  stage.addEventListener('pointercancel', endDrag);

  stage.addEventListener('wheel', (e) => {
    if (!size) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? view.h : 1;
    // Side by side, the point under the pointer is taken in the frame it is over.
    const over = e.target.closest('.compare-frame') || frame;
    const r = over.getBoundingClientRect();
    zoomTo(scale * Math.exp(-e.deltaY * unit * wheelRate), e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });

  // Keys anywhere in the view; the split line takes the arrows while it has the focus.
  dialog.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return; // the browser's own zoom and shortcuts
    const big = e.shiftKey ? 10 : 1;
    if (e.target === divider) {
      const moves = { ArrowLeft: -big, ArrowDown: -big, ArrowRight: big, ArrowUp: big, PageDown: -10, PageUp: 10 };
      if (e.key in moves) setSplit(split + moves[e.key]);
      else if (e.key === 'Home' || e.key === 'End') setSplit(e.key === 'Home' ? 0 : 100);
      if (e.key in moves || e.key === 'Home' || e.key === 'End') {
        e.preventDefault();
        return;
      }
    }
    const step = (e.shiftKey ? 0.5 : 0.1) * Math.min(view.w, view.h);
    const pans = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (e.key in pans) panBy(...pans[e.key]);
    else if (e.key === '+' || e.key === '=') zoomStep(1);
    else if (e.key === '-') zoomStep(-1);
    else if (e.key === '0') fit();
    else if (e.key === '1') zoomTo(1);
    else return;
    e.preventDefault();
  });

  $('compare-zoom-in').addEventListener('click', () => zoomStep(1));
  $('compare-zoom-out').addEventListener('click', () => zoomStep(-1));
  fitButton.addEventListener('click', fit);
  actualButton.addEventListener('click', () => zoomTo(1));
  for (const [m, b] of Object.entries(modeButtons)) b.addEventListener('click', () => setMode(m));
  $('compare-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (e) => {
    if (e.target !== dialog) return;
    // The dialog's own padding is the dialog too: only a click outside it is on the backdrop.
    const r = dialog.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside) dialog.close();
  });
  dialog.addEventListener('close', () => {
    // The event comes a task later than the closing, and the browser runs key
    // presses first: Escape then Enter at once opens the next image before
    // this runs, and clearing now would blank the view just opened.
    if (dialog.open) return;
    const shown = current;
    loading++;
    size = null;
    current = null;
    drag = null;
    for (const p of pics) p.removeAttribute('src'); // a large photo's decoded pixels go with it
    // The list may have drawn its rows anew meanwhile, the element focused
    // before now showing another image: focus goes to this image's own row.
    const oldRow = returnFocus?.closest?.('.row');
    if (shown && oldRow && oldRow.dataset.id !== shown.id) {
      const row = [...document.querySelectorAll('.viewport .row:not([hidden])')].find((r) => r.dataset.id === shown.id);
      const same = row && (returnFocus.matches('button') ? row.querySelector('button') : row.querySelector('input'));
      returnFocus = same || returnFocus;
    }
    returnFocus?.focus();
    returnFocus = null;
  });

  function showSizes(img) {
    const dims = size ? ` · ${formatCount(size.w)} × ${formatCount(size.h)}` : '';
    originalCaption.textContent = `Original${dims} · ${formatBytes(img.originalSize)}`;
    const saving = formatSaving(img.originalSize, img.compressedSize);
    compressedCaption.textContent = `Compressed · ${formatBytes(img.compressedSize)}` +
      (saving ? ` · ${saving} smaller` : '');
  }

  return {
    open(img) {
      const mine = ++loading;
      if (!dialog.open) returnFocus = document.activeElement;
      current = img;
      size = null;
      stage.classList.add('loading');
      message.textContent = 'Loading…';
      message.hidden = false;
      title.textContent = img.name;
      path.textContent = img.path;
      showSizes(img);
      setSplit(split);
      setMode(stage.dataset.mode);
      pics[0].src = imageURL(img.id, 'original', img.version);
      pics[1].src = imageURL(img.id, 'compressed', img.version);
      if (!dialog.open) dialog.showModal();
      stage.focus({ preventScroll: true });
      view = { w: frame.clientWidth, h: frame.clientHeight };
      Promise.all(pics.map((p) => p.decode())).then(() => {
        if (mine !== loading) return;
        size = { w: pics[0].naturalWidth, h: pics[0].naturalHeight };
        // The result is laid over the original pixel for pixel, whatever size it claims.
        for (const p of pics) {
          p.width = size.w;
          p.height = size.h;
        }
        showSizes(current);
        message.hidden = true;
        stage.classList.remove('loading');
        scale = fitScale();
        fit();
      }, () => {
        if (mine !== loading) return;
        message.textContent = 'This image cannot be shown: it may have been changed or removed since it was listed.';
      });
    },
  };
}
