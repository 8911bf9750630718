// The back end's folder listing form (store_list_folder answers rows as arrays) for stand-in
// stores: record-shaped rows in, the listing out. As the store answers it: the previews of the
// first `previews` rows only (0 in place of the others').
export function asListing(rows, { previews = Infinity } = {}) {
  return rows.map((r, i) => [
    r.id,
    r.receivedAt ?? '',
    (r.isRead ? 1 : 0) |
      (r.hasAttachments ? 2 : 0) |
      (r.encrypted ? 4 : 0) |
      (r.signedOk ? 8 : 0) |
      (r.answered ? 16 : 0) |
      (r.forwarded ? 32 : 0) |
      (r.sigStatus === 'good' ? 64 : r.sigStatus === 'failed' ? 128 : 0),
    r.fromName ?? null,
    r.fromEmail ?? '',
    r.subject ?? '',
    i < previews ? (r.preview ?? '') : 0,
    r.folderId ?? '',
    r.flag ?? null,
    r.serverPurgedAt ?? null,
  ]);
}
