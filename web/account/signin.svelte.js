// The sign-in screen's state and steps. One flow per showing of the screen:
//
//   const flow = createSignIn({ onReady });  // onReady: the main window's ready step
//   flow.form.username = ' Ann ';
//   await flow.continueWithName();           // → "returning" (trusted device) or "code"
//
// Roads: a trusted device with a cached key (passphrase only, works offline); a one-time code,
// then the passphrase of the key the service keeps; a one-time code, then a pasted key. The
// passphrase is emptied after every successful unlock and on every step change; the pasted key
// after its unlock and whenever the step changes.

import * as cmd from '../app/commands.js';
import { openUrl } from '../app/bridge.js';
import { baseOrigin, errorText } from '../app/api.js';
import { logLine } from '../app/services.js';
import { requestCode, verifyCode, signInFailureText } from './auth.js';
import { openWithKey, openWithCachedKey, lockAgain } from './opening.js';
import { SetAsideError, session } from './state.svelte.js';
import { runAction } from '../app/action.js';

export const STEPS = ['username', 'returning', 'code', 'passphrase', 'paste'];

export function createSignIn({ onReady = async () => {} } = {}) {
  const form = $state({
    step: 'username',
    username: '',
    code: '',
    passphrase: '',
    pastedKey: '',
    verifyAnswer: null,
    trustDevice: true,
    busy: false,
    error: '',
  });

  function go(step) {
    form.step = step;
    form.passphrase = '';
    form.pastedKey = '';
  }

  async function run(action) {
    if (form.busy) return;
    form.error = '';
    await runAction((on) => (form.busy = on), action, (e) => {
      if (e instanceof SetAsideError) go('username');
      form.error = signInFailureText(e);
    });
  }

  /** The ready step; a failure of it locks the key again before it is shown. */
  async function ready() {
    session.username = form.username;
    try {
      await onReady();
    } catch (e) {
      await lockAgain();
      throw e;
    }
  }

  const normalise = () => (form.username = form.username.trim().toLowerCase());

  const continueWithName = () =>
    run(async () => {
      const username = normalise();
      const cached = (await cmd.cached_key_present({ username })) === true;
      const trusted = (await cmd.is_trusted({ username })) === true;
      if (cached && trusted) {
        go('returning');
        return;
      }
      await requestCode(username);
      form.code = '';
      go('code');
    });

  const verify = () =>
    run(async () => {
      const answer = await verifyCode(form.username, form.code.trim());
      form.verifyAnswer = answer;
      go(answer.keyStored === true ? 'passphrase' : 'paste');
    });

  const unlockServiceKey = () =>
    run(async () => {
      const answer = form.verifyAnswer;
      if (!answer) throw new Error('Session expired. Please start again.');
      const username = form.username;
      await openWithKey({
        username,
        blob: String(answer.encryptedPrivateKeyArmored ?? ''),
        passphrase: form.passphrase,
        cache: true,
      });
      await cmd.set_trusted({ username, trusted: form.trustDevice }).catch(() => {});
      form.passphrase = '';
      await ready();
    });

  const unlockPastedKey = () =>
    run(async () => {
      await openWithKey({
        username: form.username,
        blob: form.pastedKey.trim(),
        passphrase: form.passphrase,
        cache: false,
      });
      form.passphrase = '';
      form.pastedKey = '';
      await ready();
    });

  const unlockReturning = () =>
    run(async () => {
      await openWithCachedKey({ username: form.username, passphrase: form.passphrase });
      form.passphrase = '';
      await ready();
    });

  /** "Start over" and "Sign in as a different user". */
  function startOver() {
    if (form.busy) return;
    go('username');
    form.username = '';
    form.code = '';
    form.verifyAnswer = null;
    form.trustDevice = true;
    form.error = '';
  }

  // Without a browser to open the page in, the screen says where to go, and the log says why.
  function createAccount() {
    const url = `${baseOrigin()}/register`;
    form.error = '';
    return openUrl(url).catch((e) => {
      logLine(`create account: the browser could not be opened: ${errorText(e)}`);
      form.error = `No web browser could be opened. To create an account, visit ${url}`;
    });
  }

  return {
    form,
    continueWithName,
    resendCode: continueWithName,
    verify,
    unlockServiceKey,
    unlockPastedKey,
    unlockReturning,
    startOver,
    createAccount,
  };
}
