// Drives the host bridge from a real page and reports each check through the host's t_report.
const H = window.__QM_HOST__;
const report = (name, ok, detail) =>
  H.invoke('t_report', { line: `${ok ? 'PASS' : 'FAIL'} ${name} ${detail ?? ''}` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(pred, ms = 5000, step = null) {
  for (let t = 0; t < ms && !pred(); t += 20) {
    if (step) await step();
    if (pred()) break;
    await sleep(20);
  }
  return pred();
}
async function rejects(name, p, text) {
  try {
    await p;
    await report(name, false, 'resolved');
  } catch (e) {
    await report(name, typeof e === 'string' && e === text, JSON.stringify(e));
  }
}

async function otherWindow() {
  await report('other-label', H.label === 'other', H.label);
  await rejects('other-host-command', H.invoke('plugin:app|version'),
    'Command plugin:app|version not allowed by ACL');
  const v = await H.invoke('t_echo', { from: 'other' });
  await report('other-app-command', v.from === 'other', JSON.stringify(v));
  await H.invoke('t_signal', { event: 'other-done' });
}

// Round trips one after another, each call as small as the bare view's (the host times them; the
// page's clock counts whole milliseconds, too coarse for a trip of a fraction of one).
async function bench() {
  const n = await H.invoke('t_bench_count');
  for (let i = 0; i < n; i++) await H.invoke('t_tick', { i });
  await H.invoke('t_done');
}

async function noLog() {
  const path = await H.invoke('app_log_path');
  await report('no-log-path', path === null, JSON.stringify(path));
  await rejects('no-log-reveal', H.invoke('app_log_reveal'), 'no log file yet');
  await H.invoke('t_done');
}

async function storage() {
  const prev = localStorage.getItem('qm-test-run');
  localStorage.setItem('qm-test-run', String(Number(prev || 0) + 1));
  await report('storage', true, `previous=${prev}`);
  await H.invoke('t_done');
}

// The quit sequence's pages. The test closes the main window (or signals the host) once the
// page reports "ready"; the page reports every quit question it gets and answers as its mode says.
async function quitMode(mode) {
  let asked = 0;
  if (mode !== 'quit-nolistener') {
    H.setEventSink(async (event) => {
      if (event !== 'quillmere://drive-quit') return;
      asked += 1;
      await report('question', true, String(asked));
      if (mode === 'quit-answer-keep' && asked === 2) await H.invoke('drive_quit', { removeDrive: false });
      if (mode === 'quit-answer-remove') await H.invoke('drive_quit', { removeDrive: true });
    });
    await H.invoke('plugin:event|listen', { event: 'quillmere://drive-quit' });
  }
  if (mode === 'windows') {
    await H.invoke('open_docs_window');
    await H.invoke('open_files_window');
    await H.invoke('open_chat_window');
    await H.invoke('open_chat_window');
    const counts = [];
    for (const label of ['docs', 'files', 'chat'])
      counts.push(await H.invoke('t_window_count', { label }));
    await report('windows-once', counts.join() === '1,1,1', counts.join());
  }
  if (mode === 'confirm') {
    // A confirmation over the main window while another window is open; the answer comes when
    // the quit ends it.
    await H.invoke('t_open', { label: 'docs', page: 'index.html' });
    H.invoke('native_confirm', { title: 'Confirm modal', message: 'Still there?' })
      .then((v) => report('modal-confirm', v === false, JSON.stringify(v)));
  }
  if (mode === 'pick') {
    // A file chooser over the main window while another window is open; the quit ends it.
    await H.invoke('t_open', { label: 'docs', page: 'index.html' });
    H.invoke('plugin:dialog|open', { title: 'Pick over main' })
      .then((v) => report('pick-answer', v === null, JSON.stringify(v)));
  }
  if (mode === 'print') H.invoke('webview_print');  // its dialog stays until the quit ends it
  if (mode === 'modal') {
    // Both dialogs stay open (each runs its own loop) until the quit ends them as cancelled.
    H.invoke('native_confirm', { title: 'Confirm modal', message: 'Still there?' })
      .then((v) => report('modal-confirm', v === false, JSON.stringify(v)));
    await sleep(300);
    H.invoke('plugin:dialog|open', { title: 'Pick modal' });
  }
  await report('ready', true, mode);
}

// Links and navigations of a page, and events after a window has left our origin.
async function links() {
  const got = [];
  H.setEventSink((e, p) => got.push([e, p]));
  await H.invoke('plugin:event|listen', { event: 'leak' });
  await H.invoke('plugin:event|listen', { event: 'leak-ready' });
  // Navigations the guard cancels: some go to the system's opener, none leave the page.
  // A loopback page and another view of ours are not for a page of ours to load either.
  for (const url of ['https://example.org/a?b#c', 'file:///etc/passwd', 'tel:+431234',
    'mailto:someone@example.org', 'http://[::1]:8080/', 'http://api.localhost/',
    'ftp://example.org/', 'http://127.0.0.1:8080/from-our-page', '/index.html?x=1#fileswindow']) {
    location.href = url;
    await sleep(300);
  }
  await report('page-stays', location.href.endsWith('/index.html'), location.href);
  // The link-click script of the opener: a new-window link to a tel: URL goes to the system.
  const a = document.createElement('a');
  a.href = 'tel:+439876';
  a.target = '_blank';
  a.textContent = 'call';
  document.body.appendChild(a);
  a.click();
  // A window of ours sent to a loopback page of another origin: it gets no event from now on.
  await H.invoke('t_open', { label: 'docs', page: 'index.html#leaky' });
  await until(() => got.some((g) => g[0] === 'leak-ready'), 15000);
  await until(() => false, 2500);
  await H.invoke('plugin:event|emit', { event: 'leak', payload: 'secret-event' });
  await H.invoke('t_backend_leak');
  await sleep(1500);
  await report('links-done', true, '');
  await H.invoke('t_done');
}

async function leaky() {
  H.setEventSink(() => {});
  await H.invoke('plugin:event|listen', { event: 'leak' });
  const port = await H.invoke('t_leak_server');
  await H.invoke('plugin:event|emit', { event: 'leak-ready' });
  // Our page cannot load the loopback page in its window itself (that goes to the opener); a
  // document of its own that leaves by a refresh is a page of ours no longer, and may.
  const hop = `<!doctype html><meta http-equiv="refresh" content="0;url=http://127.0.0.1:${port}/">`;
  location.href = URL.createObjectURL(new Blob([hop], { type: 'text/html' }));
}

// A secret through the bridge both ways: as JSON (answered at once and by a task), as bytes and
// in a back-end event; in a binary answer made after the page that asked was reloaded; and in
// one made while the page's web process is stopped, which the test then kills.
// The text is made here, so that it reaches the host only through the calls.
async function secret() {
  const mark = ['pass', 'word', 'marker'].map((w) => [...w].reverse().join('')).join('~');
  const phase = await H.invoke('t_secret_phase');
  if (phase >= 2) return report('secret-after-crash', true, '');
  if (phase === 1) {
    await H.invoke('t_page_back');
    let given = false;
    for (let i = 0; i < 1200 && !given; i++) {
      given = await H.invoke('t_late_given');
      if (!given) await sleep(50);
    }
    H.invoke('t_bytes_on_file', { secret: `${mark}/crash` }).catch(() => {});
    return report('secret-calls', given, 'late answer given: ' + given);
  }
  const bytes = new TextEncoder().encode(`${mark}/bytes`);
  // A secret given as a byte argument: the command gets its list of bytes, the page's bytes are
  // zeroed once sent, and the host keeps no copy of it anywhere (not even the engine's).
  const givenText = ['byte', 'form', 'secret'].map((w) => [...w].reverse().join('')).join('~');
  for (let round = 0; round < 20; round++) {
    const a = await H.invoke('t_echo', { secret: `${mark}/sync` });
    const b = await H.invoke('t_task_echo', { secret: `${mark}/task` });
    const c = await H.invoke('t_bytes_echo', bytes);
    const given = new TextEncoder().encode(givenText);
    const d = await H.invoke('t_echo', { secret: given, n: round });
    const ok = a.secret === `${mark}/sync` && b.secret === `${mark}/task` && new TextDecoder().decode(c) === `${mark}/bytes` &&
      d.n === round && Array.isArray(d.secret) && new TextDecoder().decode(new Uint8Array(d.secret)) === givenText &&
      given.every((x) => x === 0);
    if (!ok) return report('secret-calls', false, String(round) + ' ' + JSON.stringify(d));
  }
  const heard = new Promise((resolve) => H.setEventSink((event, payload) => event === 't-secret' && resolve(payload)));
  await H.invoke('plugin:event|listen', { event: 't-secret' });
  await H.invoke('t_secret_event', { secret: `${mark}/event` });
  const payload = await Promise.race([heard, sleep(60000).then(() => null)]);
  if (payload !== `${mark}/event`) return report('secret-calls', false, 'event: ' + payload);
  H.invoke('t_bytes_later', { secret: `${mark}/late` }).catch(() => {});
  location.reload();
}

// Windows whose pages fail to load or never come: they show all the same.
async function unloaded() {
  const url = await H.invoke('t_silent_server');
  await H.invoke('t_open', { label: 'silent', page: url });
  await H.invoke('t_open', { label: 'missing', page: 'missing.html' });
}

async function main() {
  if (location.hash === '#other') return otherWindow();
  if (location.hash === '#leaky') return leaky();
  if (H.label !== 'main') return;  // the secondary windows only show the page
  const mode = await H.invoke('t_mode');
  if (mode === 'bench') return bench();
  if (mode === 'storage') return storage();
  if (mode === 'nolog') return noLog();
  if (mode === 'secret') return secret();
  if (mode.startsWith('quit-') || ['windows', 'modal', 'confirm', 'pick', 'print'].includes(mode)) return quitMode(mode);
  if (mode === 'links') return links();
  if (mode === 'unloaded') return unloaded();
  // The page policy: no inline scripts, no eval.
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  await sleep(50);
  await report('csp-inline-blocked', window.__inlineRan !== true, String(window.__inlineRan));
  let evalRan = false;
  try {
    evalRan = eval('true');
  } catch (e) {}
  await report('csp-eval-blocked', evalRan !== true, String(evalRan));
  await report('label', H.label === 'main', H.label);
  await rejects('unknown-name', H.invoke('nope', {}), 'Command nope not found');
  await rejects('wrong-case', H.invoke('T_echo', {}), 'Command T_echo not found');
  await rejects('trailing-blank', H.invoke('t_echo ', {}), 'Command t_echo  not found');

  const v = await H.invoke('t_echo', { a: 1, s: 'q"\\\n', n: null, u: 18446744073709551615 });
  await report('sync-reply', v.a === 1 && v.s === 'q"\\\n' && v.n === null, JSON.stringify(v));
  const empty = await H.invoke('t_echo');
  await report('no-args-is-empty-object', JSON.stringify(empty) === '{}', JSON.stringify(empty));
  const nul = await H.invoke('t_null');
  await report('null-reply', nul === null, JSON.stringify(nul));
  const raw = await H.invoke('t_raw', new Uint8Array([1, 2, 250]));
  await report('bytes-payload', JSON.stringify(raw) === '[1,2,250]', JSON.stringify(raw));

  const [a, b] = await Promise.all([H.invoke('t_task', { i: 1 }), H.invoke('t_task', { i: 2 })]);
  await report('tasks', a.i === 1 && b.i === 2 && a.thread !== 'main', JSON.stringify([a, b]));

  const bytes = await H.invoke('t_bytes');
  await report('binary-reply',
    bytes instanceof Uint8Array && bytes.length === 100000 && bytes[255] === 255 && bytes[256] === 0,
    `${Object.prototype.toString.call(bytes)} ${bytes.length}`);
  await rejects('error-text', H.invoke('t_fail'), 'store not open');
  await rejects('task-error-text', H.invoke('t_task_fail'), 'locked');

  await rejects('acl-minimize', H.invoke('plugin:window|minimize'),
    'Command plugin:window|minimize not allowed by ACL');
  await rejects('acl-clipboard', H.invoke('plugin:clipboard-manager|read_text'),
    'Command plugin:clipboard-manager|read_text not allowed by ACL');
  await rejects('acl-reveal', H.invoke('plugin:opener|reveal_item_in_dir', { path: '/' }),
    'Command plugin:opener|reveal_item_in_dir not allowed by ACL');
  const version = await H.invoke('plugin:app|version');
  await report('version', version === '2026.1110.13', version);
  await rejects('opener-scope', H.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
    'Not allowed to open url file:///etc/passwd');

  const got = [];
  H.setEventSink((e, p, s) => got.push([e, p, s]));
  await H.invoke('plugin:event|listen', { event: 'ping' });
  await H.invoke('plugin:event|listen', { event: 'quillmere://lock-state' });
  await H.invoke('plugin:event|emit', { event: 'unheard', payload: 1 });
  await H.invoke('plugin:event|emit', { event: 'ping', payload: { n: 1 } });
  await H.invoke('t_backend_event');
  await until(() => got.length >= 2);
  await report('events',
    got.length === 2 && JSON.stringify(got[0]) === '["ping",{"n":1},"main"]' &&
      JSON.stringify(got[1]) === '["quillmere://lock-state",true,null]',
    JSON.stringify(got));
  await H.invoke('plugin:event|unlisten', { event: 'ping' });
  await H.invoke('plugin:event|emit', { event: 'ping', payload: 2 });
  await H.invoke('plugin:event|emit_to', { target: 'main', event: 'quillmere://lock-state', payload: false });
  await until(() => got.length >= 3);
  await sleep(200);
  await report('unlisten-and-emit-to',
    got.length === 3 && JSON.stringify(got[2]) === '["quillmere://lock-state",false,"main"]',
    JSON.stringify(got));
  await rejects('bad-event-name', H.invoke('plugin:event|listen', { event: 'a b' }), 'invalid event name');

  // A window under another label, and a page of another origin.
  await H.invoke('plugin:event|listen', { event: 'other-done' });
  await H.invoke('plugin:event|listen', { event: 'foreign-done' });
  await H.invoke('t_open', { label: 'other', page: 'index.html#other' });
  await rejects('duplicate-label', H.invoke('t_open', { label: 'other', page: 'index.html#other' }),
    'a window with the label other already exists');
  await H.invoke('t_foreign');
  await until(() => got.some((g) => g[0] === 'other-done') && got.some((g) => g[0] === 'foreign-done'), 15000);
  const foreign = got.find((g) => g[0] === 'foreign-done');
  await report('foreign-origin', !!foreign && foreign[1] ===
    'host=undefined reply={"e":"Command t_echo not allowed by ACL"}', JSON.stringify(foreign));

  // Calls the test host does not take go on to the application's command surface.
  await H.invoke('open_chat_window');
  await H.invoke('open_chat_window');
  const chats = await H.invoke('t_window_count', { label: 'chat' });
  await report('secondary-window-once', chats === 1, String(chats));
  await rejects('dispatcher-missing-key', H.invoke('crypto_parse_public_key', {}),
    'invalid args `armored` for command `crypto_parse_public_key`: command crypto_parse_public_key missing required key armored');
  const unlocked = await H.invoke('crypto_is_unlocked');
  await report('no-key-at-start', unlocked === false, JSON.stringify(unlocked));
  try {
    await H.invoke('native_confirm', { title: 't', message: 'm', kind: 'Warning' });
    await report('confirm-kind-refused', false, 'resolved');
  } catch (e) {
    await report('confirm-kind-refused',
      typeof e === 'string' && e.startsWith('invalid args `kind` for command `native_confirm`: '), e);
  }
  // Each dialog reports its icon; then the test presses Return on the first, Escape on the
  // second and closes the third as a window manager does.
  const ask = async (title, kind, name) => {
    const asked = H.invoke('native_confirm', kind === undefined ? { title, message: 'Go on?' }
      : { title, message: 'Go on?', kind });
    let icon = '';
    await until(() => icon !== '', 30000, async () => {
      icon = await H.invoke('t_dialog_icon', { title });
    });
    await report(name, icon === `dialog-${kind === 'warning' || kind === 'error' ? kind : 'information'}`, icon);
    return asked;
  };
  const yes = await ask('Confirm one', 'warning', 'confirm-icon');
  const escaped = await ask('Confirm two', 'error', 'confirm-icon-error');
  const closed = await ask('Confirm three', null, 'confirm-icon-info');
  await report('native-confirm', yes === true && escaped === false && closed === false,
    JSON.stringify([yes, escaped, closed]));
  await H.invoke('t_close', { label: 'chat' });
  await sleep(300);
  const left = await H.invoke('t_window_count', { label: 'chat' });
  await report('secondary-close-keeps-running', left === 0, String(left));
  await H.invoke('secret_clipboard_copy', { text: 's3cret', seconds: 1 });
  const copied = await H.invoke('t_clip_read');
  await until(() => false, 1600);
  const later = await H.invoke('t_clip_read');
  await report('secret-clipboard', copied === 's3cret' && !later, JSON.stringify([copied, later]));
  const logPath = await H.invoke('app_log_path');
  await report('log-path', typeof logPath === 'string' && logPath.endsWith('/app.log'), logPath);
  await H.invoke('t_done');
}

main().catch((e) => report('uncaught', false, String(e)));
