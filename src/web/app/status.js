// The status views: the connection indicator, the run's progress and the list's totals.

import { countOf, formatBytes, formatCount, formatDuration } from './format.js';
import { filtering, listSummary, runRate, runSummary } from './state.js';

const shownNames = 3;

const percent = (part, whole) => (whole ? ((part / whole) * 100).toFixed(1) : '0');

// `shown`: the images the list shows now (the totals follow the filter).
export function createStatus(shown) {
  const connection = document.getElementById('connection');
  const connectionText = document.getElementById('connection-text');
  const offline = document.getElementById('offline');
  const runLabel = document.getElementById('run-label');
  const runCurrent = document.getElementById('run-current');
  const progress = document.getElementById('run-progress');
  const stop = document.getElementById('act-stop');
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
      let label;
      let current = '';
      if (state.restoring) {
        // The answer comes only once every image is back: no count to show meanwhile.
        label = `Restoring ${formatCount(state.restoring)} image${state.restoring === 1 ? '' : 's'}…`;
        progress.removeAttribute('value');
      } else if (run.total === 0) {
        label = 'No run yet';
        progress.max = 1;
        progress.value = 0;
      } else {
        const ended = run.total - run.pending - run.stopped;
        const parts = [`${formatCount(ended)} of ${formatCount(run.total)} done`];
        if (run.larger) parts.push(`${formatCount(run.larger)} not smaller`);
        if (run.failed) parts.push(`${formatCount(run.failed)} failed`);
        if (run.stopped) parts.push(`${formatCount(run.stopped)} stopped`);
        if (run.done > run.elsewhere || !run.elsewhere) {
          parts.push(`saved ${formatBytes(run.saved)}` + (run.original ? ` (${percent(run.saved, run.original)}%)` : ''));
        }
        if (run.elsewhere) {
          parts.push(`${countOf(run.elsewhere, 'result')} written elsewhere, ` +
            `${formatBytes(run.elsewhereOriginal)} → ${formatBytes(run.elsewhereSize)}`);
        }
        let head = 'Finished: ';
        if (run.pending) {
          head = state.stopping.size ? 'Stopping: ' : 'Compressing: ';
          const rate = runRate();
          if (rate > 0) {
            parts.push(`${rate >= 10 ? Math.round(rate) : rate.toFixed(1)} images/min`);
            parts.push(`about ${formatDuration((run.pending / rate) * 60000)} left`);
          }
          if (run.current.length) {
            const more = run.current.length - shownNames;
            current = 'Now: ' + run.current.slice(0, shownNames).join(', ') +
              (more > 0 ? ` and ${formatCount(more)} more` : '');
          }
        } else if (run.stopped) {
          head = 'Stopped: ';
        }
        label = head + parts.join(' · ');
        progress.max = run.total;
        progress.value = ended;
      }
      // Written only when it changes: it is a live region, and each write may be read out.
      if (runLabel.textContent !== label) runLabel.textContent = label;
      if (runCurrent.textContent !== current) runCurrent.textContent = current;
      runCurrent.hidden = !current;
      stop.hidden = !run.pending || Boolean(state.restoring);
      stop.disabled = state.stopping.size > 0 || state.connection === 'offline';

      const filtered = filtering();
      const list = listSummary(filtered ? shown() : undefined);
      const all = state.images.size;
      let text = '';
      if (all) {
        const parts = [filtered ? `${formatCount(list.count)} of ${countOf(all, 'image')} shown` : countOf(all, 'image')];
        if (list.inPlace || !list.elsewhere) {
          const saved = list.original - list.now;
          parts.push(`${formatCount(list.inPlace)} compressed in place`,
            `${formatBytes(list.original)} → ${formatBytes(list.now)}`,
            `saved ${formatBytes(saved)} (${percent(saved, list.original)}%)`);
        }
        if (list.elsewhere) {
          parts.push(`${countOf(list.elsewhere, 'result')} written elsewhere, ` +
            `${formatBytes(list.elsewhereOriginal)} → ${formatBytes(list.elsewhereSize)}`);
        }
        text = parts.join(' · ');
      }
      if (totals.textContent !== text) totals.textContent = text;
    },
    clear() {
      clearTimeout(noticeTimer);
      notice.textContent = '';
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
