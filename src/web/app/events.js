// The live channel: compression events over "/ws", reconnecting by itself
// after the service restarts. Events missed while away are made up for by
// reloading the list on every (re)connect.

const firstDelay = 500;
const maxDelay = 5000;

export function connectEvents({ onEvent, onOnline, onOffline }) {
  let delay = firstDelay;
  let timer = 0;

  function open() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let ws;
    try {
      ws = new WebSocket(`${scheme}//${location.host}/ws`);
    } catch {
      retry();
      return;
    }
    let opened = false;
    ws.addEventListener('open', () => {
      opened = true;
      delay = firstDelay;
      onOnline();
    });
    ws.addEventListener('message', (e) => {
      if (typeof e.data !== 'string' || e.data === '.') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if (msg && typeof msg.kind === 'string') onEvent(msg.kind, msg.payload || {});
    });
    ws.addEventListener('close', () => {
      onOffline(opened);
      retry();
    });
  }

  function retry() {
    clearTimeout(timer);
    timer = setTimeout(open, delay);
    delay = Math.min(delay * 2, maxDelay);
  }

  open();
}
