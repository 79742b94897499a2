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
  // id -> {id, path, name, folder, originalSize, compressedSize, output, status, error, version}; `output`:
  // where the result is when not at the image's own name (into a folder, or WebP), else ''.
  images: new Map(),
  selection: new Set(),
  sort: { key: 'path', dir: 1 },
  filter: { text: '', status: 'all' },
  run: new Set(), // ids of the current compression run
  // The run's stop: ids this window asked the service to cancel and not yet
  // heard the outcome of, and those it has heard were stopped.
  stopping: new Set(),
  stopped: new Set(),
  // When the run began and when each of its images ended (ms), for its rate.
  runStart: 0,
  endTimes: [],
  restoring: 0, // images of a restore under way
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

// Images' states or sizes changed (not only the selection or the view): the
// shown rows are filtered and sorted again when the view depends on them.
let dataEpoch = 0;
function dataChanged() {
  dataEpoch++;
  changed();
}

function splitPath(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return { name: path.slice(cut + 1), folder: path.slice(0, cut + 1) };
}

function fromEntry(f, known) {
  // A restarted service numbers its images anew: an ID seen before may be another image now.
  const old = known && known.path === f.path ? known : undefined;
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
    output: compressed && typeof f.output === 'string' ? f.output : '',
    // A run queued here says where its results go, until the list says where they went.
    writesElsewhere: old?.writesElsewhere || false,
    // The choices of the run this window last queued the image in (null: none here).
    runOption: old?.runOption || null,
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
  for (const id of state.run) if (!next.has(id)) leaveRun(id);
  dataChanged();
}

export function addImages(files) {
  for (const f of files) state.images.set(f.id, fromEntry(f, state.images.get(f.id)));
  membership++;
  dataChanged();
}

export function dropImages(ids) {
  for (const id of ids) {
    state.images.delete(id);
    state.selection.delete(id);
    leaveRun(id);
  }
  membership++;
  dataChanged();
}

function leaveRun(id) {
  state.run.delete(id);
  state.stopping.delete(id);
  state.stopped.delete(id);
}

// Restored images are no longer the run's results: they leave it, so that
// it neither counts them as still to do nor as done.
export function restored(ids) {
  for (const id of ids) leaveRun(id);
  dataChanged();
}

// Images handed to "/compress": they wait, and join the run (a new run when the last one is over).
// `option`: the run's choices, as sent ({outputDir, format, keepTree}).
export function queued(ids, option = null) {
  const elsewhere = Boolean(option?.outputDir) || Boolean(option?.format);
  if (runSummary().pending === 0) {
    state.run.clear();
    state.stopping.clear();
    state.stopped.clear();
    state.runStart = Date.now();
    state.endTimes = [];
  }
  for (const id of ids) {
    const img = state.images.get(id);
    if (!img) continue;
    img.status = 'waiting';
    img.error = '';
    img.reason = '';
    img.writesElsewhere = elsewhere;
    img.runOption = option;
    state.stopped.delete(id);  // queued again: no longer stopped
    state.run.add(id);
  }
  dataChanged();
}

// Applies one event; returns false when the image is not known here (another client added it).
export function applyEvent(kind, payload) {
  const img = state.images.get(String(payload?.id));
  if (!img) return false;
  const wasPending = img.status === 'waiting' || img.status === 'compressing';
  switch (kind) {
    case 'COMPRESS_START':
      // Sent before the service answered this window's cancel, heard after
      // the answer (events and answers travel apart): it stays stopped, and
      // the failure that follows says so again.
      if (img.status === 'new' && state.stopped.has(img.id)) return true;
      if (img.status !== 'done') img.status = 'compressing';
      break;
    case 'COMPRESS_SUCCESS':
      img.status = 'done';
      img.compressedSize = payload.compressed_size;
      // Its path comes with the next reload of the list; until then, that it is elsewhere.
      if (img.writesElsewhere && !img.output) img.output = '…';
      if (!img.writesElsewhere) img.output = '';
      img.error = '';
      img.reason = '';
      img.version++;
      break;
    case 'COMPRESS_FAILED':
      if ((state.stopping.has(img.id) || state.stopped.has(img.id)) && payload.error !== 'COMPRESS_LARGER') {
        // Stopped at this window's request: not compressed, and nothing went wrong.
        stoppedOne(img);
        dataChanged();
        return true;
      }
      img.status = payload.error === 'COMPRESS_LARGER' ? 'larger' : 'failed';
      img.error = payload.error || '';
      break;
    default:
      return true;
  }
  if (kind !== 'COMPRESS_START') {
    state.stopping.delete(img.id);
    if (wasPending && state.run.has(img.id)) state.endTimes.push(Date.now());
  }
  state.run.add(img.id);
  dataChanged();
  return true;
}

function stoppedOne(img) {
  img.status = 'new';
  img.error = '';
  state.stopping.delete(img.id);
  state.stopped.add(img.id);
}

// The service has answered a cancel of `ids`: none of them waits or runs
// there any more, whether or not their events have come in yet.
export function cancelled(ids) {
  for (const id of ids) {
    const img = state.images.get(id);
    if (img && state.stopping.has(id) && (img.status === 'waiting' || img.status === 'compressing')) stoppedOne(img);
    state.stopping.delete(id);
  }
  dataChanged();
}

// The ids of the run that are still to be compressed.
export function pendingOfRun() {
  const out = [];
  for (const id of state.run) {
    const s = state.images.get(id)?.status;
    if (s === 'waiting' || s === 'compressing') out.push(id);
  }
  return out;
}

// Images a minute over the last few minutes of the run (since its start when
// younger), or 0 while too little has ended to tell.
const rateWindow = 3 * 60 * 1000;
export function runRate(now = Date.now()) {
  const from = Math.max(state.runStart, now - rateWindow);
  let n = 0;
  for (let i = state.endTimes.length - 1; i >= 0 && state.endTimes[i] >= from; i--) n++;
  const span = now - from;
  if (n < 2 || span < 1000) return 0;
  return (n / span) * 60000;
}

export function runSummary() {
  const s = {
    total: 0, pending: 0, done: 0, larger: 0, failed: 0, stopped: 0, original: 0, saved: 0, current: [],
    elsewhere: 0, elsewhereOriginal: 0, elsewhereSize: 0,
  };
  for (const id of state.run) {
    const img = state.images.get(id);
    if (!img) continue;
    // Only a waiting or compressing image is still to do: one that is not
    // compressed for another reason (restored by another window) is no part of the run any more.
    if (img.status === 'new' && !state.stopped.has(id)) continue;
    s.total++;
    if (img.status === 'done') {
      s.done++;
      if (img.output) {
        s.elsewhere++;
        s.elsewhereOriginal += img.originalSize;
        s.elsewhereSize += img.compressedSize;
      } else {
        s.original += img.originalSize;
        s.saved += img.originalSize - img.compressedSize;
      }
    } else if (img.status === 'larger') s.larger++;
    else if (img.status === 'failed') s.failed++;
    else if (img.status === 'new') s.stopped++;
    else {
      s.pending++;
      if (img.status === 'compressing') s.current.push(img.name);
    }
  }
  return s;
}

// Totals of `images` (every image, or those shown): space freed counts only
// results written over their images; results written elsewhere take space
// beside the originals and are summed apart.
export function listSummary(images = state.images.values()) {
  const s = { count: 0, inPlace: 0, original: 0, now: 0, elsewhere: 0, elsewhereOriginal: 0, elsewhereSize: 0 };
  for (const img of images) {
    s.count++;
    if (img.compressedSize != null && img.output) {
      s.elsewhere++;
      s.elsewhereOriginal += img.originalSize;
      s.elsewhereSize += img.compressedSize;
      continue;
    }
    s.original += img.originalSize;
    if (img.compressedSize != null) {
      s.inPlace++;
      s.now += img.compressedSize;
    } else {
      s.now += img.originalSize;
    }
  }
  return s;
}

export function filtering() {
  return state.filter.status !== 'all' || state.filter.text.trim() !== '';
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

// The images the list shows, filtered and sorted; the same array while
// nothing it depends on changed (events stream in many times a second, and
// most of them change no row's place in a list sorted by path).
let shownCache = { key: '', rows: [] };
export function visibleImages() {
  const text = state.filter.text.trim().toLocaleLowerCase();
  const want = state.filter.status;
  const byData = want !== 'all' || state.sort.key !== 'path';
  const key = [membership, text, want, state.sort.key, state.sort.dir, byData ? dataEpoch : ''].join('\u0000');
  if (shownCache.key === key) return shownCache.rows;
  const rows = filterAndSort(text, want);
  shownCache = { key, rows };
  return rows;
}

function filterAndSort(text, want) {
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
