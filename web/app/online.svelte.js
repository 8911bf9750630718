// This window's online state: true at start, turned off when a request command itself fails
// and on again by the next one that returns (whatever its HTTP status).

class Connection {
  online = $state(true);
}
export const connection = new Connection();

export function markOnline() {
  if (!connection.online) connection.online = true;
}

export function markOffline() {
  if (connection.online) connection.online = false;
}
