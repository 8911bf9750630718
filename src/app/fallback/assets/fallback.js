// The page shown while the interface's own build is not part of this executable.
const status = document.getElementById('status');
const host = window.__QM_HOST__;
if (!host) {
  status.textContent = 'The application bridge is not available.';
} else {
  host
    .invoke('plugin:app|version')
    .then((v) => (status.textContent = 'Version ' + v))
    .catch((e) => (status.textContent = String(e)));
}
