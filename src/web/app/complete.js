// Folder-name completion for a text field with a <datalist>: the folder up to
// the last separator is listed by the service, and its subfolders that start
// with what follows become the suggestions.

import { api } from './api.js';

const cache = new Map(); // folder -> Promise<names>
const maxSuggestions = 200;

function listing(folder) {
  if (!cache.has(folder)) {
    const p = api.folders(folder).catch(() => []);
    cache.set(folder, p);
    // Folders change; a listing is good for a short while only.
    setTimeout(() => cache.delete(folder), 10000);
  }
  return cache.get(folder);
}

export function attachCompletion(input, datalist) {
  let timer = 0;
  let asked = '';
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(update, 80);
  });

  async function update() {
    const value = input.value;
    const cut = Math.max(value.lastIndexOf('/'), value.lastIndexOf('\\'));
    if (cut < 0) {
      datalist.replaceChildren();
      return;
    }
    const folder = value.slice(0, cut + 1);
    const prefix = value.slice(cut + 1);
    const sep = value[cut];
    asked = value;
    const names = await listing(folder);
    if (asked !== value) return; // typing went on
    const options = [];
    for (const name of names) {
      if (!name.startsWith(prefix)) continue;
      if (name.startsWith('.') && !prefix.startsWith('.')) continue;
      const o = document.createElement('option');
      o.value = folder + name + sep;
      options.push(o);
      if (options.length === maxSuggestions) break;
    }
    datalist.replaceChildren(...options);
  }
}
