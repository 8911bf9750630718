// The back end's folder listing form (store_list_folder answers rows as arrays) for stand-in
// stores: record-shaped rows in, the listing out.
export function asListing(rows) {
  return rows.map((r) => [
    r.id,
    r.folderId ?? '',
    r.receivedAt ?? '',
    (r.isRead ? 1 : 0) | (r.hasAttachments ? 2 : 0) | (r.encrypted ? 4 : 0) | (r.signedOk ? 8 : 0) | (r.answered ? 16 : 0) | (r.forwarded ? 32 : 0),
    r.sigStatus ?? 'none',
    r.fromName ?? null,
    r.fromEmail ?? '',
    r.subject ?? '',
    r.preview ?? '',
    r.flag ?? null,
    r.serverPurgedAt ?? null,
  ]);
}
