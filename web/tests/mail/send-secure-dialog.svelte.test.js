// The Secure Send dialog mounted on a stand-in host: a failed send keeps what was typed, a sent
// message clears the passphrase so that another send needs it typed anew.
import { it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import SendSecure from '../../mail/SendSecure.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { createBus, createHostWindow, until } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
let target, component, answers, posted;

beforeEach(() => {
  resetEvents();
  resetApiState();
  setBaseOrigin(ORIGIN);
  answers = [];
  posted = [];
  setApiFetch(async (url, init = {}) => {
    if (url.endsWith('/api/auth/csrf-token')) return Response.json({ externalMessageMutate: 'tok' });
    if (url.endsWith('/api/external-messages')) {
      posted.push(JSON.parse(init.body));
      const [status, body] = answers.shift();
      return Response.json(body, { status });
    }
    return new Response('{}', { status: 404 });
  });
  setTransport(hostTransport(createHostWindow('main', createBus(), {}).host));
  target = document.createElement('div');
  document.body.replaceChildren(target);
  component = mount(SendSecure, { target, props: { onclose: () => {} } });
  flushSync();
});

afterEach(() => unmount(component));

const field = (label) => [...target.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(label))?.querySelector('input, textarea');
const button = (text) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
function type(label, value) {
  const el = field(label);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

it('keeps everything after a refusal; after a send the passphrase must be typed again', async () => {
  type('Recipient email', 'sam@outside.test');
  type('Message', 'hello');
  type('Passphrase (min 8', 'correct horse');
  type('Confirm passphrase', 'correct horse');
  answers.push([429, { error: 'rate_limited' }]);
  button('Send securely').click();
  await until(() => !!target.querySelector('.error'));
  expect(target.querySelector('.error').textContent).toBe("You've reached your sending limit for now. Try again later.");
  expect([field('Message').value, field('Passphrase (min 8').value]).toEqual(['hello', 'correct horse']);

  answers.push([200, { expiresAt: '2026-12-22T10:00:00Z' }]);
  button('Send securely').click();
  await until(() => target.textContent.includes('Sent. The recipient gets a link'));
  expect(posted).toHaveLength(2);
  expect(posted[1]).toMatchObject({ recipientEmail: 'sam@outside.test', ttlDays: 7, hint: null });
  expect(button('Close')).toBeTruthy();
  expect(button('Send securely')).toBeUndefined();
});
