// The compare view: one image's original and compressed forms side by side, with their sizes.

import { imageURL } from './api.js';
import { formatBytes, formatSaving } from './format.js';

export function createCompare() {
  const dialog = document.getElementById('compare');
  const title = document.getElementById('compare-title');
  const path = document.getElementById('compare-path');
  const original = document.getElementById('compare-original');
  const compressed = document.getElementById('compare-compressed');
  const originalCaption = document.getElementById('compare-original-caption');
  const compressedCaption = document.getElementById('compare-compressed-caption');
  let returnFocus = null;

  document.getElementById('compare-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) dialog.close(); // a click on the backdrop
  });
  dialog.addEventListener('close', () => {
    original.removeAttribute('src');
    compressed.removeAttribute('src');
    returnFocus?.focus();
  });

  return {
    open(img) {
      returnFocus = document.activeElement;
      title.textContent = img.name;
      path.textContent = img.path;
      original.src = imageURL(img.id, 'original', img.version);
      compressed.src = imageURL(img.id, 'compressed', img.version);
      originalCaption.textContent = `Original · ${formatBytes(img.originalSize)}`;
      const saving = formatSaving(img.originalSize, img.compressedSize);
      compressedCaption.textContent = `Compressed · ${formatBytes(img.compressedSize)}` +
        (saving ? ` · ${saving} smaller` : '');
      dialog.showModal();
    },
  };
}
