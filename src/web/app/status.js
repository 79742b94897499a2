// The status views: the connection indicator, the run's progress and the list's totals.

import { formatBytes, formatCount } from './format.js';
import { listSummary, runSummary } from './state.js';

export function createStatus() {
  const connection = document.getElementById('connection');
  const connectionText = document.getElementById('connection-text');
  const offline = document.getElementById('offline');
  const runLabel = document.getElementById('run-label');
  const progress = document.getElementById('run-progress');
  const totals = document.getElementById('totals');
  const notice = document.getElementById('notice');
  let noticeTimer = 0;

  const connectionTexts = { connecting: 'Connecting…', online: 'Connected', offline: 'Disconnected' };

  return {
    update(state) {
      connection.dataset.state = state.connection;
      connectionText.textContent = connectionTexts[state.connection];
      offline.hidden = state.connection !== 'offline';

      const run = runSummary();
      if (run.total === 0) {
        runLabel.textContent = 'No run yet';
        progress.max = 1;
        progress.value = 0;
      } else {
        const ended = run.total - run.pending;
        const parts = [`${formatCount(ended)} of ${formatCount(run.total)} done`];
        if (run.larger) parts.push(`${formatCount(run.larger)} not smaller`);
        if (run.failed) parts.push(`${formatCount(run.failed)} failed`);
        const pct = run.original ? ` (${((run.saved / run.original) * 100).toFixed(1)}%)` : '';
        parts.push(`saved ${formatBytes(run.saved)}${pct}`);
        runLabel.textContent = (run.pending ? 'Compressing: ' : 'Finished: ') + parts.join(' · ');
        progress.max = run.total;
        progress.value = ended;
      }

      const list = listSummary();
      if (list.count === 0) {
        totals.textContent = '';
      } else {
        const saved = list.original - list.now;
        const pct = list.original ? ((saved / list.original) * 100).toFixed(1) : '0';
        totals.textContent = `${formatCount(list.count)} images, ${formatCount(list.compressed)} compressed · ` +
          `${formatBytes(list.original)} → ${formatBytes(list.now)} · saved ${formatBytes(saved)} (${pct}%)`;
      }
    },
    say(text, isError = false) {
      notice.textContent = text;
      notice.classList.toggle('error', isError);
      clearTimeout(noticeTimer);
      noticeTimer = setTimeout(() => {
        notice.textContent = '';
      }, isError ? 15000 : 8000);
    },
  };
}
