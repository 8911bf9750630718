// The sign-in screen's state and steps. One flow per showing of the screen:
//
//   const flow = new SignInFlow({ onReady });  // onReady: the main window's ready step
//   flow.username = ' Ann ';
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

export class SignInFlow {
  step = $state('username');
  username = $state('');
  code = $state('');
  passphrase = $state('');
  pastedKey = $state('');
  verifyAnswer = $state(null);
  trustDevice = $state(true);
  busy = $state(false);
  error = $state('');

  #onReady;

  constructor({ onReady = async () => {} } = {}) {
    this.#onReady = onReady;
  }

  #go(step) {
    this.step = step;
    this.passphrase = '';
    this.pastedKey = '';
  }

  async #run(action) {
    if (this.busy) return;
    this.error = '';
    await runAction((on) => (this.busy = on), action, (e) => {
      if (e instanceof SetAsideError) this.#go('username');
      this.error = signInFailureText(e);
    });
  }

  /** The ready step; a failure of it locks the key again before it is shown. */
  async #ready() {
    session.username = this.username;
    try {
      await this.#onReady();
    } catch (e) {
      await lockAgain();
      throw e;
    }
  }

  continueWithName() {
    return this.#run(async () => {
      const username = (this.username = this.username.trim().toLowerCase());
      const cached = (await cmd.cached_key_present({ username })) === true;
      const trusted = (await cmd.is_trusted({ username })) === true;
      if (cached && trusted) {
        this.#go('returning');
        return;
      }
      await requestCode(username);
      this.code = '';
      this.#go('code');
    });
  }

  resendCode() {
    return this.continueWithName();
  }

  verify() {
    return this.#run(async () => {
      const answer = await verifyCode(this.username, this.code.trim());
      this.verifyAnswer = answer;
      this.#go(answer.keyStored === true ? 'passphrase' : 'paste');
    });
  }

  unlockServiceKey() {
    return this.#run(async () => {
      const answer = this.verifyAnswer;
      if (!answer) throw new Error('Session expired. Please start again.');
      const username = this.username;
      await openWithKey({
        username,
        blob: String(answer.encryptedPrivateKeyArmored ?? ''),
        passphrase: this.passphrase,
        cache: true,
      });
      await cmd.set_trusted({ username, trusted: this.trustDevice }).catch(() => {});
      this.passphrase = '';
      await this.#ready();
    });
  }

  unlockPastedKey() {
    return this.#run(async () => {
      await openWithKey({
        username: this.username,
        blob: this.pastedKey.trim(),
        passphrase: this.passphrase,
        cache: false,
      });
      this.passphrase = '';
      this.pastedKey = '';
      await this.#ready();
    });
  }

  unlockReturning() {
    return this.#run(async () => {
      await openWithCachedKey({ username: this.username, passphrase: this.passphrase });
      this.passphrase = '';
      await this.#ready();
    });
  }

  /** "Start over" and "Sign in as a different user". */
  startOver() {
    if (this.busy) return;
    this.#go('username');
    this.username = '';
    this.code = '';
    this.verifyAnswer = null;
    this.trustDevice = true;
    this.error = '';
  }

  // Without a browser to open the page in, the screen says where to go, and the log says why.
  createAccount() {
    const url = `${baseOrigin()}/register`;
    this.error = '';
    return openUrl(url).catch((e) => {
      logLine(`create account: the browser could not be opened: ${errorText(e)}`);
      this.error = `No web browser could be opened. To create an account, visit ${url}`;
    });
  }
}
