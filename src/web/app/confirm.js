// A question before a step that is hard to take back: a modal dialog that
// answers true only when its confirm button is chosen. Escape, Cancel and a
// click on the backdrop answer false. Cancel has the focus at first, so that
// an Enter pressed out of habit changes nothing.

export function createConfirm() {
  const dialog = document.getElementById('confirm');
  const title = document.getElementById('confirm-title');
  const text = document.getElementById('confirm-text');
  const yes = document.getElementById('confirm-yes');
  const no = document.getElementById('confirm-no');
  let settle = null;

  yes.addEventListener('click', () => dialog.close('yes'));
  no.addEventListener('click', () => dialog.close('no'));
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) dialog.close('no');
  });
  dialog.addEventListener('close', () => {
    const answer = dialog.returnValue === 'yes';
    dialog.returnValue = '';
    settle?.(answer);
    settle = null;
  });

  return function ask({ heading, message, confirm }) {
    if (dialog.open) return Promise.resolve(false);
    title.textContent = heading;
    text.textContent = message;
    yes.textContent = confirm;
    const returnFocus = document.activeElement;
    dialog.returnValue = '';
    dialog.showModal();
    no.focus();
    return new Promise((resolve) => {
      settle = (answer) => {
        returnFocus?.focus?.();
        resolve(answer);
      };
    });
  };
}
