// The one state object. API answers and events change it; views subscribe
// and re-render from it, at most once per animation frame.

export const Status = {
  new: 'Not compressed',
  waiting: 'Waiting',
  compressing: 'Compressing',
  done: 'Compressed',
  larger: 'Not smaller',
  failed: 'Failed',
};

export const state = {
  images: new Map(), // id -> {id, path, name, folder, originalSize, compressedSize, status, error, version}
  selection: new Set(),
  sort: { key: 'path', dir: 1 },
  filter: { text: '', status: 'all' },
  run: new Set(), // ids of the current compression run
  connection: 'connecting', // connecting | online | offline
};

// Bumped whenever images join or leave, so that the path order is sorted again only then.
let membership = 0;

const listeners = new Set();
let pending = false;

export function subscribe(fn) {
  listeners.add(fn);
}

export function changed() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    for (const fn of listeners) fn(state);
  });
}

function splitPath(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return { name: path.slice(cut + 1), folder: path.slice(0, cut + 1) };
}

function fromEntry(f, old) {
  const compressed = typeof f.compressedSize === 'number';
  let status = compressed ? 'done' : 'new';
  if (!compressed && old && old.status !== 'done') status = old.status;
  // The service keeps why an image's last compression failed: a failed row
  // stays failed, with its reason, across reloads.
  const reason = !compressed && typeof f.error === 'string' ? f.error : '';
  if (reason && status !== 'waiting' && status !== 'compressing') status = 'failed';
  return {
    id: f.id,
    path: f.path,
    ...splitPath(f.path),
    originalSize: f.originalSize,
    compressedSize: compressed ? f.compressedSize : null,
    status,
    error: compressed ? '' : old?.error || '',
    reason: status === 'failed' ? reason || old?.reason || '' : '',
    version: (old?.version || 0) + (old && old.compressedSize !== (compressed ? f.compressedSize : null) ? 1 : 0),
  };
}

// The whole list from "/images": what the service knows wins; states the
// list cannot tell (waiting, not smaller, failed) are kept from the events.
export function setImages(files) {
  const next = new Map();
  for (const f of files) next.set(f.id, fromEntry(f, state.images.get(f.id)));
  state.images = next;
  membership++;
  for (const id of state.selection) if (!next.has(id)) state.selection.delete(id);
  for (const id of state.run) if (!next.has(id)) state.run.delete(id);
  changed();
}

export function addImages(files) {
  for (const f of files) state.images.set(f.id, fromEntry(f, state.images.get(f.id)));
  membership++;
  changed();
}

export function dropImages(ids) {
  for (const id of ids) {
    state.images.delete(id);
    state.selection.delete(id);
    state.run.delete(id);
  }
  membership++;
  changed();
}

// Images handed to "/compress": they wait, and join the run (a new run when the last one is over).
export function queued(ids) {
  if (runSummary().pending === 0) state.run.clear();
  for (const id of ids) {
    const img = state.images.get(id);
    if (!img) continue;
    img.status = 'waiting';
    img.error = '';
    img.reason = '';
    state.run.add(id);
  }
  changed();
}

// Applies one event; returns false when the image is not known here (another client added it).
export function applyEvent(kind, payload) {
  const img = state.images.get(String(payload?.id));
  if (!img) return false;
  switch (kind) {
    case 'COMPRESS_START':
      if (img.status !== 'done') img.status = 'compressing';
      break;
    case 'COMPRESS_SUCCESS':
      img.status = 'done';
      img.compressedSize = payload.compressed_size;
      img.error = '';
      img.reason = '';
      img.version++;
      break;
    case 'COMPRESS_FAILED':
      img.status = payload.error === 'COMPRESS_LARGER' ? 'larger' : 'failed';
      img.error = payload.error || '';
      break;
    default:
      return true;
  }
  state.run.add(img.id);
  changed();
  return true;
}

export function runSummary() {
  const s = { total: 0, pending: 0, done: 0, larger: 0, failed: 0, original: 0, saved: 0 };
  for (const id of state.run) {
    const img = state.images.get(id);
    if (!img) continue;
    s.total++;
    if (img.status === 'done') {
      s.done++;
      s.original += img.originalSize;
      s.saved += img.originalSize - img.compressedSize;
    } else if (img.status === 'larger') s.larger++;
    else if (img.status === 'failed') s.failed++;
    else s.pending++;
  }
  return s;
}

export function listSummary() {
  const s = { count: 0, compressed: 0, original: 0, now: 0 };
  for (const img of state.images.values()) {
    s.count++;
    s.original += img.originalSize;
    if (img.compressedSize != null) {
      s.compressed++;
      s.now += img.compressedSize;
    } else {
      s.now += img.originalSize;
    }
  }
  return s;
}

const statusOrder = { compressing: 0, waiting: 1, failed: 2, larger: 3, new: 4, done: 5 };
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function saving(img) {
  return img.compressedSize == null ? -Infinity : 1 - img.compressedSize / img.originalSize;
}

const keys = {
  original: (a, b) => a.originalSize - b.originalSize,
  compressed: (a, b) => (a.compressedSize ?? -1) - (b.compressedSize ?? -1),
  saving: (a, b) => saving(a) - saving(b),
  state: (a, b) => statusOrder[a.status] - statusOrder[b.status],
};

// The ids in path order, sorted with the collator only when images join or
// leave: events arrive many times a second, and 10,000 collated comparisons
// a time would make the list stutter.
let byPath = { membership: -1, ids: [], rank: new Map() };
function pathOrder() {
  if (byPath.membership !== membership) {
    const all = [...state.images.values()].sort((a, b) => collator.compare(a.path, b.path));
    byPath = { membership, ids: all.map((img) => img.id), rank: new Map(all.map((img, i) => [img.id, i])) };
  }
  return byPath;
}

// The images the list shows, filtered and sorted.
export function visibleImages() {
  const text = state.filter.text.trim().toLocaleLowerCase();
  const want = state.filter.status;
  const order = pathOrder();
  const out = [];
  for (const id of order.ids) {
    const img = state.images.get(id);
    if (!img) continue;
    if (want !== 'all' && img.status !== want) continue;
    if (text && !img.path.toLocaleLowerCase().includes(text)) continue;
    out.push(img);
  }
  const dir = state.sort.dir;
  const cmp = keys[state.sort.key];
  if (cmp) out.sort((a, b) => dir * cmp(a, b) || order.rank.get(a.id) - order.rank.get(b.id));
  else if (dir < 0) out.reverse();
  return out;
}
