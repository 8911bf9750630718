// Key flags: what the verified self-signatures of a certificate state each key may do, and a
// secret key whose self-signatures are made again to state other flags.
#include <algorithm>

#include "base/helpers.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

// Reads key flags out of a certificate's self-signatures, and makes those signatures again over an
// unprotected secret key so that they state other flags. Both functions walk the packets in order
// and remember the key or user id last seen, because a signature packet speaks about what stands
// before it. Reading trusts the caller's set of verified signature bodies and yields a map from
// hex key id to flags. Rewriting signs with the primary key found in the same data, so that key
// has to come first and be unprotected EdDSA.
std::map<std::string, std::uint8_t> key_flags_by_keyid(ByteView cert,
                                                       const std::set<Bytes>& verified) {
  std::map<std::string, std::uint8_t> flags;
  std::map<std::string, std::uint32_t> stamp;
  auto packets = split_packets(cert);
  if (!packets) return flags;
  std::string current;
  std::string primary;
  Bytes primary_fpr;
  bool on_subkey = false;
  for (const auto& p : *packets) {
    ByteView body = cert.subspan(p.first_body, p.body_len);
    if (p.tag == tag::public_key || p.tag == tag::public_subkey) {
      if (body.empty() || body[0] != 4) {
        // With no current key, the signatures that follow a key of another version are skipped
        // until the next version 4 key.
        current.clear();
        continue;
      }
      Bytes fpr = v4_fingerprint(body);
      // A version 4 fingerprint has 20 bytes and the key id is its last 8, hence the offset 12; in
      // hex that is 16 digits.
      current = base::hex_encode(ByteView(fpr).subspan(12));
      on_subkey = p.tag == tag::public_subkey;
      if (!on_subkey) {
        primary = current;
        primary_fpr = fpr;
      }
      continue;
    }
    if (p.tag != tag::signature || current.empty()) continue;
    auto sig = parse_sig(body);
    if (!sig) continue;
    bool self = on_subkey ? sig->type == 0x18
                          : (sig->type >= 0x10 && sig->type <= 0x13) || sig->type == 0x1F;
    if (!self) continue;
    // Anyone who relays the certificate can add signatures: only verified ones speak.
    if (!verified.contains(Bytes(body.begin(), body.end()))) continue;
    ByteView hashed = body.subspan(sig->hashed_start, sig->hashed_len);
    ByteView unhashed = body.subspan(sig->unhashed_start, sig->unhashed_len);
    // Certifications by other keys do not speak for the key's use.
    bool by_primary = true;
    auto check_issuer = [&](ByteView area) {
      for (const auto& sp : subpackets(area)) {
        ByteView v = area.subspan(sp.body, sp.len);
        if (sp.type == 16 && v.size() == 8 && base::hex_encode(v) != primary) by_primary = false;
        // An issuer fingerprint is one version byte and 20 fingerprint bytes, 21 in all, so the
        // comparison starts at the second byte. A signature that names no issuer passes.
        if (sp.type == 33 && v.size() == 21 &&
            !std::equal(v.begin() + 1, v.end(), primary_fpr.begin(), primary_fpr.end()))
          by_primary = false;
      }
    };
    check_issuer(hashed);
    check_issuer(unhashed);
    if (!by_primary) continue;
    std::optional<std::uint8_t> f;
    std::uint32_t created = 0;
    for (const auto& sp : subpackets(hashed)) {
      // Flags and time are read from the hashed area alone, since the signature does not cover the
      // unhashed one.
      if (sp.type == 27 && sp.len >= 1) f = hashed[sp.body];
      if (sp.type == 2 && sp.len == 4) created = be32(hashed, sp.body);
    }
    if (!f) continue;
    auto it = stamp.find(current);
    // The newest signature wins, and on equal times the later packet: times 100, 200, 150 leave
    // the flags of 200. One without a creation time counts as 0.
    if (it == stamp.end() || created >= it->second) {
      stamp[current] = created;
      flags[current] = *f;
    }
  }
  return flags;
}

Result<base::SecretBytes> restate_flags(ByteView tk, const FlagChange& primary_change,
                                        const FlagChange& subkey_change) {
  auto packets = QM_TRY(split_packets(tk));
  if (packets.empty() || packets[0].tag != tag::secret_key) return fail("not a secret key");
  auto primary =
      QM_TRY(parse_unprotected_eddsa(tk.subspan(packets[0].first_body, packets[0].body_len)));
  Bytes out;
  // While the result grows by no more than 64 bytes, the buffer is not reallocated, which would
  // leave secret key bytes behind in freed memory.
  out.reserve(tk.size() + 64);
  Bytes subkey_public;
  Bytes uid_prefix;  // 0xB4, length, user id: what a certification hashes after the key
  for (const auto& p : packets) {
    ByteView body = tk.subspan(p.first_body, p.body_len);
    auto copy = [&] {
      out.insert(out.end(), tk.begin() + static_cast<std::ptrdiff_t>(p.start),
                 tk.begin() + static_cast<std::ptrdiff_t>(p.end));
    };
    if (p.tag == tag::secret_subkey || p.tag == tag::public_subkey) {
      auto len = QM_TRY(public_body_length(body));
      subkey_public.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
      uid_prefix.clear();
    } else if (p.tag == tag::user_id) {
      uid_prefix = {0xB4};
      put_be32(uid_prefix, body.size());
      uid_prefix.insert(uid_prefix.end(), body.begin(), body.end());
    }
    auto sig = p.tag == tag::signature ? parse_sig(body) : std::nullopt;
    // Once a subkey has been seen, subkey_public stays filled, so certifications count only before
    // the first subkey and bindings only after it.
    bool binding = sig && sig->type == 0x18 && !subkey_public.empty();
    bool certification = sig && sig->type >= 0x10 && sig->type <= 0x13 && subkey_public.empty() &&
                         !uid_prefix.empty();
    if (!sig || sig->pk_algo != 22 || (!binding && !certification)) {
      copy();
      continue;
    }
    const FlagChange& change = binding ? subkey_change : primary_change;
    Bytes hashed_part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(sig->hashed_start +
                                                                               sig->hashed_len));
    bool changed = false;
    ByteView area = ByteView(hashed_part).subspan(sig->hashed_start, sig->hashed_len);
    for (const auto& sp : subpackets(area)) {
      if (sp.type == 27 && sp.len >= 1 && area[sp.body] == change.from &&
          change.from != change.to) {
        // One byte is replaced in place, so the lengths around it still hold and area stays a
        // valid view. sp.body counts from the start of the hashed area, hence the added offset.
        hashed_part[sig->hashed_start + sp.body] = change.to;
        changed = true;
      }
    }
    if (!changed) {
      copy();
      continue;
    }
    Bytes pk = key_hash_prefix(primary.public_body);
    // A binding is hashed over primary key and subkey, a certification over primary key and user
    // id; the order is part of what gets signed.
    Bytes second = binding ? key_hash_prefix(subkey_public) : uid_prefix;
    auto new_body =
        QM_TRY(finish_signature(primary, sig->hash_algo, {ByteView(pk), ByteView(second)},
                                hashed_part, body.subspan(sig->unhashed_start, sig->unhashed_len)));
    append_packet(out, tag::signature, new_body);
  }
  base::SecretBytes result(out.data(), out.size());
  base::secure_wipe(out.data(), out.size());
  return result;
}

}  // namespace quillmere::crypto::detail
