// The channel to the desktop host. Everything the interface does outside its web view goes
// through one transport object:
//
//   {
//     label: text,                          // this window's label ("main", "docs", "files", "chat")
//     call(command, args) -> Promise,       // resolves with the JSON value, rejects with the text
//     subscribe(sink) -> stop function,     // sink(event, payload, source) for delivered events
//   }
//
// In the application the host injects `window.__QM_HOST__` ({label, invoke, setEventSink});
// tests install a transport of their own with setTransport().

let current = null;

export function setTransport(transport) {
  current = transport;
}

export function transport() {
  if (!current) current = hostTransport();
  return current;
}

function noHost() {
  return {
    label: '',
    call: () => Promise.reject('the desktop host is not available'),
    subscribe: () => () => {},
  };
}

/** The transport over the object the desktop host injects into our pages. */
export function hostTransport(host = globalThis.__QM_HOST__) {
  if (!host || typeof host.invoke !== 'function') return noHost();
  const sinks = new Set();
  let installed = false;
  const fanOut = (event, payload, source) => {
    for (const sink of [...sinks]) sink(event, payload ?? null, source ?? null);
  };
  return {
    label: typeof host.label === 'string' ? host.label : '',
    call: (command, args) => host.invoke(command, args),
    subscribe(sink) {
      sinks.add(sink);
      if (!installed && typeof host.setEventSink === 'function') {
        host.setEventSink(fanOut);
        installed = true;
      }
      return () => sinks.delete(sink);
    },
  };
}
