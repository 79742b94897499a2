// Numbers as people read them.

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n) {
  if (n == null || !Number.isFinite(n)) return '—';
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 100 ? 0 : 1;
  return (n < 0 ? '−' : '') + v.toFixed(digits) + ' ' + units[u];
}

// The share saved, "42.1%", or "" when nothing is known.
export function formatSaving(original, compressed) {
  if (compressed == null || !original) return '';
  const p = (1 - compressed / original) * 100;
  // Whole percents past 10, but never a rounded "100%" for what kept some bytes.
  const text = (p >= 10 && p < 99.5) || p <= -10 ? p.toFixed(0) : p >= 99.95 ? '99.9' : p.toFixed(1);
  return text + '%';
}

export function formatCount(n) {
  return n.toLocaleString();
}

// "1 image", "2,001 images".
export function countOf(n, noun) {
  return `${formatCount(n)} ${noun}${n === 1 ? '' : 's'}`;
}

// A time span as people say it: "40 s", "12 min", "2 h 5 min".
export function formatDuration(ms) {
  const s = Math.max(1, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const min = Math.round(s / 60);
  if (min < 60) return `${min} min`;
  const h = Math.floor(min / 60);
  return min % 60 ? `${h} h ${min % 60} min` : `${h} h`;
}
