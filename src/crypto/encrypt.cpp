// Encryption to recipients and signing.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/helpers.hpp"
#include "crypto/crypto.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto {

using namespace detail;

namespace {

// The recipients' public keys in the keyring of one operation, and the keys chosen from them.
// The keyring is the first usable recipient's own, so that its keys are read only once.
struct Recipients {
  std::vector<Cert> certs;
  rnp_ffi_t ffi = nullptr;
  std::vector<std::string> fingerprints;
};

Result<Recipients> load_recipients(const std::vector<std::string>& texts) {
  Recipients r;
  for (const auto& text : texts) {
    auto cert = Cert::parse(text);
    if (!cert) return fail("parse recipient key");
    r.certs.push_back(std::move(*cert));
  }
  for (const auto& cert : r.certs) {
    auto chosen = recipient_handles(cert.data());
    if (chosen.empty()) continue;
    if (!r.ffi) {
      r.ffi = cert.data().ffi.get();
    } else {
      QM_TRY(import_trusted(r.ffi, cert.data().public_binary));
    }
    for (rnp_key_handle_t k : chosen) r.fingerprints.push_back(fingerprint_of(k));
  }
  if (r.fingerprints.empty()) return fail("no usable recipient encryption keys");
  return r;
}

// A recipient certificate as parsed once: its keyring (used by one operation at a time) and the
// bodies of its public key packets by fingerprint text, for sealing session keys here.
struct ParsedRecipient {
  std::mutex m;
  Cert cert;
  std::map<std::string, Bytes> bodies;
};

std::optional<std::shared_ptr<ParsedRecipient>> parse_recipient(const std::string& text) {
  auto cert = Cert::parse(text);
  if (!cert) return std::nullopt;
  auto p = std::make_shared<ParsedRecipient>();
  p->cert = std::move(*cert);
  ByteView bin(p->cert.data().public_binary);
  if (auto packets = split_packets(bin)) {
    for (const auto& packet : *packets) {
      if ((packet.tag != tag::public_key && packet.tag != tag::public_subkey) || packet.partial)
        continue;
      ByteView body = bin.subspan(packet.first_body, packet.body_len);
      auto len = public_body_length(body);
      if (!len) continue;
      p->bodies.emplace(base::hex_encode(v4_fingerprint(body.first(*len))),
                        Bytes(body.begin(), body.end()));
    }
  }
  return p;
}

// Parsed recipient certificates by their exact text, the most recently used first: parsing and
// checking a certificate costs far more than encrypting a mail to it. Which of its keys are
// chosen is worked out anew for every message (validity and expiry go by the current time). A
// certificate carrying secret material is never kept.
constexpr std::size_t kKeptRecipients = 32;

std::optional<std::shared_ptr<ParsedRecipient>> recipient(const std::string& text) {
  static std::mutex m;
  static std::vector<std::pair<std::string, std::shared_ptr<ParsedRecipient>>> kept;
  {
    std::lock_guard lock(m);
    auto it =
        std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.first == text; });
    if (it != kept.end()) {
      std::rotate(kept.begin(), it, it + 1);
      return kept.front().second;
    }
  }
  auto parsed = parse_recipient(text);
  if (!parsed || (*parsed)->cert.has_any_secret()) return parsed;
  std::lock_guard lock(m);
  if (kept.size() >= kKeptRecipients) kept.pop_back();
  kept.insert(kept.begin(), {text, *parsed});
  return parsed;
}

// The public key packet bodies of every chosen recipient key, in order (empty for one whose
// body was not found): the checks and failures of load_recipients.
Result<std::vector<Bytes>> recipient_bodies(const std::vector<std::string>& texts) {
  std::vector<std::shared_ptr<ParsedRecipient>> parsed;
  for (const auto& text : texts) {
    auto p = recipient(text);
    if (!p) return fail("parse recipient key");
    parsed.push_back(std::move(*p));
  }
  std::vector<Bytes> bodies;
  for (const auto& p : parsed) {
    std::lock_guard lock(p->m);
    for (rnp_key_handle_t k : recipient_handles(p->cert.data())) {
      auto it = p->bodies.find(lower(fingerprint_of(k)));
      bodies.push_back(it == p->bodies.end() ? Bytes{} : it->second);
    }
  }
  if (bodies.empty()) return fail("no usable recipient encryption keys");
  return bodies;
}

// The session key packets of a fresh session key for every chosen recipient key, in order,
// made here. Nothing when a key is of a kind only the library seals to.
struct OwnSeal {
  SessionKey key;
  Bytes packets;
};

std::optional<OwnSeal> own_seal(const std::vector<Bytes>& bodies, bool wildcard) {
  OwnSeal seal{new_session_key(), {}};
  for (const auto& body : bodies) {
    auto packet = seal_session_key(body, seal.key, wildcard);
    if (!packet) return std::nullopt;
    seal.packets.insert(seal.packets.end(), packet->begin(), packet->end());
  }
  return seal;
}

// A binary message of the session key packets and the encrypted data of the given packets
// (whose whole size is known), handed to out piece by piece.
bool write_message(const OwnSeal& seal, std::span<const ByteView> packets,
                   const std::function<bool(ByteView)>& out) {
  std::size_t size = 0;
  for (auto p : packets) size += p.size();
  if (!out(seal.packets)) return false;
  DataWriter data(seal.key, out, size);
  for (auto p : packets)
    if (!data.write(p)) return false;
  return data.finish();
}

Result<Bytes> message_bytes(const OwnSeal& seal, std::span<const ByteView> packets) {
  Bytes message;
  auto append = [&](ByteView piece) {
    message.insert(message.end(), piece.begin(), piece.end());
    return true;
  };
  if (!write_message(seal, packets, append)) return fail("encrypt body");
  return message;
}

// Writes to a stream; false once it fails.
std::function<bool(ByteView)> stream_out(std::ostream& destination) {
  return [&destination](ByteView piece) {
    destination.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size()));
    return destination.good();
  };
}

// The source read in pieces of a buffer's size, one piece ahead on a thread of its own once the
// first piece shows there is more than one: reading (for a file, a copy out of the system's
// cache) then overlaps encrypting, which is one chain of cipher blocks on the caller's thread.
// A piece handed out stays valid until the next call. The buffers are wiped when it goes.
class ReadAhead {
 public:
  explicit ReadAhead(std::istream& source) : source_(source) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece; empty at the end.
  ByteView next() {
    if (!started_) {
      started_ = true;
      const bool more = read_piece(0);
      std::lock_guard lock(m_);
      read_ = 1;
      finished_ = !more;
      if (more) reader_ = std::thread([this] { run(); });
    }
    std::unique_lock lock(m_);
    released_ = taken_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return read_ > taken_ || finished_; });
    if (read_ <= taken_) return {};
    const std::size_t slot = taken_++ % 2;
    return bufs_[slot].view().first(len_[slot]);
  }
  // Whether reading the source failed.
  bool failed() {
    std::lock_guard lock(m_);
    return failed_;
  }

 private:
  static constexpr std::size_t kPiece = 1024 * 1024;

  // Reads piece p into its slot; whether more may follow.
  bool read_piece(std::size_t p) {
    base::SecretBytes& buf = bufs_[p % 2];
    source_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(kPiece));
    const auto n = static_cast<std::size_t>(source_.gcount());
    const bool bad = source_.bad() || (source_.fail() && !source_.eof());
    std::lock_guard lock(m_);
    len_[p % 2] = n;
    if (bad) failed_ = true;
    return !bad && !source_.eof() && n == kPiece;
  }

  void run() {
    for (std::size_t p = 1;; ++p) {
      {
        // Piece p takes the slot of piece p - 2, free once the caller has moved past it.
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return released_ + 1 >= p || quit_; });
        if (quit_) return;
      }
      const bool more = read_piece(p);
      {
        std::lock_guard lock(m_);
        read_ = p + 1;
        finished_ = !more;
      }
      cv_.notify_all();
      if (!more) return;
    }
  }

  std::istream& source_;
  base::SecretBytes bufs_[2] = {base::SecretBytes(kPiece), base::SecretBytes(kPiece)};
  std::size_t len_[2] = {0, 0};
  bool started_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t read_ = 0;      // pieces read
  std::size_t taken_ = 0;     // pieces handed out
  std::size_t released_ = 0;  // pieces the caller is done with
  bool finished_ = false, failed_ = false, quit_ = false;
  std::thread reader_;  // last: stopped before the rest goes
};

Result<void> flushed(std::ostream& destination) {
  destination.flush();
  if (!destination.good()) return fail("encrypt body");
  return {};
}

}  // namespace

namespace detail {
// The held signing key, decrypted once in a keyring that holds nothing else of ours and that
// never leaves this file: what each signature needs without another passphrase derivation.
// Dropped (the keyring destroyed, which wipes its secrets) with the held key.
struct SigningCache {
  Ffi ffi;
  Key key;
  Key primary;
  // The signing key's algorithm and its secret key packet body, unprotected, for signatures
  // made here.
  std::string alg;
  base::SecretBytes secret_body;
};
}  // namespace detail

namespace {

Result<const SigningCache*> signing_key(const UnlockedKey& held) {
  if (held.signing_cache) return held.signing_cache.get();
  rnp_key_handle_t chosen = signing_handle(held.cert.data());
  if (!chosen) return fail("no signing-capable key");
  auto cache = std::make_shared<SigningCache>();
  cache->ffi = QM_TRY(new_ffi());
  QM_TRY(import_trusted(cache->ffi.get(), held.cert.data().binary.view()));
  cache->key = QM_TRY(locate(cache->ffi.get(), fingerprint_of(chosen)));
  cache->primary = QM_TRY(locate(cache->ffi.get(), held.cert.fingerprint()));
  rnp_result_t rc = rnp_key_unprotect(cache->key.get(), held.passphrase.c_str());
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "unlock signing key"));
  cache->alg = key_alg(cache->key.get());
  auto exported = QM_TRY(export_secret(cache->primary.get(), RNP_KEY_EXPORT_SUBKEYS));
  const std::string want = fingerprint_of(cache->key.get());
  for (const auto& p : QM_TRY(split_packets(exported.view()))) {
    if (p.tag != tag::secret_key && p.tag != tag::secret_subkey) continue;
    ByteView body = exported.view().subspan(p.first_body, p.body_len);
    auto pub_len = public_body_length(body);
    if (pub_len && base::hex_encode(v4_fingerprint(body.first(*pub_len))) == want)
      cache->secret_body = base::SecretBytes(body);
  }
  if (cache->secret_body.empty()) return fail("signing key lost");
  held.signing_cache = std::move(cache);
  return held.signing_cache.get();
}

// A signature packet of the type over data by the held signing key, made here (the library
// makes binary signatures only, and only within its own pipeline). Nothing for an algorithm
// this code does not sign with.
std::optional<Result<Bytes>> own_signature(const SigningCache& key, std::uint8_t type,
                                           ByteView data) {
  // The library's own clock (time(), which may lag the precise clock by a tick): a signature
  // checked at once must not look made in the future.
  const auto created = static_cast<std::uint32_t>(std::time(nullptr));
  ByteView body = key.secret_body.view();
  auto made = [&](auto parsed) -> Result<Bytes> {
    return signature_packet(QM_TRY(std::move(parsed)), type, data, created);
  };
  if (key.alg == "RSA") return made(parse_unprotected_rsa(body));
  if (key.alg == "ECDSA" || key.alg == "DSA") return made(parse_unprotected_dsa(body));
  if (key.alg == "EDDSA") return made(parse_unprotected_eddsa(body));
  return std::nullopt;
}

// The one-pass signature packet announcing a binary SHA-512 signature by the held signing key,
// the last (and only) one before the literal.
Result<Bytes> one_pass_signature(const SigningCache& key) {
  ByteView body = key.secret_body.view();
  const std::size_t pub_len = QM_TRY(public_body_length(body));
  Bytes fpr = v4_fingerprint(body.first(pub_len));
  if (fpr.size() != 20) return fail("bad signing key");
  Bytes ops{3, kBinarySignature, 10, body[5]};
  ops.insert(ops.end(), fpr.end() - 8, fpr.end());
  ops.push_back(1);
  Bytes out;
  append_packet(out, tag::one_pass, ops);
  return out;
}

Result<void> add_recipients(rnp_op_encrypt_t op, const Recipients& r) {
  for (const auto& fpr : r.fingerprints) {
    auto key = QM_TRY(locate(r.ffi, fpr));
    rnp_result_t rc = rnp_op_encrypt_add_recipient(op, key.get());
    if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "add recipient"));
  }
  return {};
}

Result<EncryptOp> encrypt_op(const Recipients& r, rnp_input_t in, rnp_output_t out, bool nowrap) {
  rnp_op_encrypt_t raw = nullptr;
  rnp_result_t rc = rnp_op_encrypt_create(&raw, r.ffi, in, out);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "start encryption"));
  EncryptOp op(raw);
  if ((rc = rnp_op_encrypt_set_cipher(raw, "AES256")) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_aead(raw, "None")) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_compression(raw, "Uncompressed", 0)) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_armor(raw, false)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "start encryption"));
  if (nowrap) {
    if ((rc = rnp_op_encrypt_set_flags(raw, RNP_ENCRYPT_NOWRAP)) != RNP_SUCCESS)
      return fail(rnp_error(rc, "start encryption"));
  } else if ((rc = rnp_op_encrypt_set_file_name(raw, "")) != RNP_SUCCESS ||
             (rc = rnp_op_encrypt_set_file_mtime(raw, 0)) != RNP_SUCCESS) {
    return fail(rnp_error(rc, "start encryption"));
  }
  QM_TRY(add_recipients(raw, r));
  return op;
}

// One-pass signed literal data (binary document signature, SHA-512), unarmoured.
Result<base::SecretBytes> signed_literal(rnp_ffi_t ffi, rnp_key_handle_t key, ByteView data,
                                         char format) {
  auto in = QM_TRY(input_from(data));
  auto out = QM_TRY(output_to_memory());
  rnp_op_sign_t raw = nullptr;
  rnp_result_t rc = rnp_op_sign_create(&raw, ffi, in.get(), out.get());
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "start signing"));
  SignOp op(raw);
  if ((rc = rnp_op_sign_set_armor(raw, false)) != RNP_SUCCESS ||
      (rc = rnp_op_sign_set_compression(raw, "Uncompressed", 0)) != RNP_SUCCESS ||
      (rc = rnp_op_sign_set_hash(raw, "SHA512")) != RNP_SUCCESS ||
      (rc = rnp_op_sign_set_file_name(raw, "")) != RNP_SUCCESS ||
      (rc = rnp_op_sign_set_file_mtime(raw, 0)) != RNP_SUCCESS ||
      (rc = rnp_op_sign_add_signature(raw, key, nullptr)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "start signing"));
  if ((rc = rnp_op_sign_execute(raw)) != RNP_SUCCESS) return fail(rnp_error(rc, "sign"));
  auto stream = QM_TRY(memory_output_secret(out.get()));
  QM_TRY(set_literal_format(stream.mut_view(), format));
  return stream;
}

struct StreamReader {
  std::istream* in;
  bool failed = false;
};

bool read_stream(void* ctx, void* buf, size_t len, size_t* read) {
  auto* r = static_cast<StreamReader*>(ctx);
  r->in->read(static_cast<char*>(buf), static_cast<std::streamsize>(len));
  *read = static_cast<size_t>(r->in->gcount());
  if (r->in->bad() || (r->in->fail() && !r->in->eof())) {
    r->failed = true;
    return false;
  }
  return true;
}

struct StreamWriter {
  std::ostream* out;
  bool failed = false;
};

bool write_stream(void* ctx, const void* buf, size_t len) {
  auto* w = static_cast<StreamWriter*>(ctx);
  w->out->write(static_cast<const char*>(buf), static_cast<std::streamsize>(len));
  if (!w->out->good()) {
    w->failed = true;
    return false;
  }
  return true;
}

Result<void> encrypt_streams(const Recipients& r, rnp_input_t in, StreamReader* reader,
                             std::ostream& destination) {
  StreamWriter writer{&destination};
  rnp_output_t raw_out = nullptr;
  if (rnp_output_to_callback(&raw_out, write_stream, nullptr, &writer) != RNP_SUCCESS)
    return fail("encrypt body");
  Output out(raw_out);
  auto op = QM_TRY(encrypt_op(r, in, out.get(), false));
  rnp_result_t rc = rnp_op_encrypt_execute(op.get());
  if ((reader && reader->failed) || writer.failed) return fail("encrypt body");
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "finish message"));
  op.reset();
  rnp_output_finish(out.get());
  destination.flush();
  if (!destination.good()) return fail("encrypt body");
  return {};
}

std::string canonical_text(std::string_view content) {
  std::string out;
  out.reserve(content.size() + content.size() / 16 + 2);
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> encrypt_for_recipients(const UnlockedKey* held, ByteView data, bool binary,
                                           const std::vector<std::string>& recipients, bool sign,
                                           bool wildcard) {
  auto bodies = QM_TRY(recipient_bodies(recipients));
  const char format = binary ? 'b' : 'u';
  const SigningCache* key = nullptr;
  if (sign) {
    if (!held) return fail("locked");
    key = QM_TRY(signing_key(*held));
  }
  // Made here: the one-pass signature, the literal's header, the data as it is (no copy of
  // it) and the signature over it, encrypted in one run.
  std::optional<Result<Bytes>> signature;
  if (key) signature = own_signature(*key, kBinarySignature, data);
  if (!key || signature) {
    if (auto seal = own_seal(bodies, wildcard)) {
      const Bytes header = literal_header(format, data.size());
      Bytes ops, sig;
      if (key) {
        ops = QM_TRY(one_pass_signature(*key));
        sig = QM_TRY(std::move(*signature));
      }
      const std::array<ByteView, 4> packets{ByteView(ops), ByteView(header), data, ByteView(sig)};
      auto message = QM_TRY(message_bytes(*seal, packets));
      return enarmor(message, "message");
    }
  }
  base::SecretBytes inner =
      key ? QM_TRY(signed_literal(key->ffi.get(), key->key.get(), data, format))
          : literal_packet(format, data);
  auto r = QM_TRY(load_recipients(recipients));
  auto in = QM_TRY(input_from(inner.view()));
  auto out = QM_TRY(output_to_memory());
  auto op = QM_TRY(encrypt_op(r, in.get(), out.get(), true));
  rnp_result_t rc = rnp_op_encrypt_execute(op.get());
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "encrypt"));
  auto message = QM_TRY(memory_output_bytes(out.get()));
  if (wildcard) QM_TRY(zero_pkesk_keyids(message));
  return enarmor(message, "message");
}

Result<Bytes> encrypt_bytes(ByteView data, const std::vector<std::string>& recipients) {
  if (auto seal = own_seal(QM_TRY(recipient_bodies(recipients)), false)) {
    Bytes header = literal_header('b', data.size());
    std::array<ByteView, 2> packets{ByteView(header), data};
    return message_bytes(*seal, packets);
  }
  auto r = QM_TRY(load_recipients(recipients));
  auto in = QM_TRY(input_from(data));
  auto out = QM_TRY(output_to_memory());
  auto op = QM_TRY(encrypt_op(r, in.get(), out.get(), false));
  rnp_result_t rc = rnp_op_encrypt_execute(op.get());
  if (rc != RNP_SUCCESS) return fail("encrypt body");
  return memory_output_bytes(out.get());
}

namespace detail {
Result<Bytes> encrypt_packets(std::span<const ByteView> content,
                              const std::vector<std::string>& recipients) {
  auto seal = own_seal(QM_TRY(recipient_bodies(recipients)), false);
  if (!seal) return fail("encrypt body");
  return message_bytes(*seal, content);
}
}  // namespace detail

Result<void> encrypt_file(std::istream& source, const std::vector<std::string>& recipients,
                          std::ostream& destination) {
  if (auto seal = own_seal(QM_TRY(recipient_bodies(recipients)), false)) {
    auto out = stream_out(destination);
    if (!out(seal->packets)) return fail("encrypt body");
    DataWriter data(seal->key, out, std::nullopt);
    LiteralWriter literal(data, 'b');
    ReadAhead pieces(source);
    while (true) {
      ByteView piece = pieces.next();
      if (pieces.failed()) return fail("encrypt body");
      if (piece.empty()) break;
      if (!literal.write(piece)) return fail("encrypt body");
    }
    if (!literal.finish() || !data.finish()) return fail("encrypt body");
    return flushed(destination);
  }
  auto r = QM_TRY(load_recipients(recipients));
  StreamReader reader{&source};
  rnp_input_t raw_in = nullptr;
  if (rnp_input_from_callback(&raw_in, read_stream, nullptr, &reader) != RNP_SUCCESS)
    return fail("encrypt body");
  Input in(raw_in);
  return encrypt_streams(r, in.get(), &reader, destination);
}

Result<void> encrypt_stream(ByteView data, const std::vector<std::string>& recipients,
                            std::ostream& destination) {
  if (auto seal = own_seal(QM_TRY(recipient_bodies(recipients)), false)) {
    Bytes header = literal_header('b', data.size());
    std::array<ByteView, 2> packets{ByteView(header), data};
    if (!write_message(*seal, packets, stream_out(destination))) return fail("encrypt body");
    return flushed(destination);
  }
  auto r = QM_TRY(load_recipients(recipients));
  auto in = QM_TRY(input_from(data));
  return encrypt_streams(r, in.get(), nullptr, destination);
}

Result<std::string> sign_detached(const UnlockedKey& held, std::string_view content) {
  const SigningCache* key = QM_TRY(signing_key(held));
  std::string text = canonical_text(content);
  // Canonical-text signatures (type 0x01) are made here for every algorithm, so that gpg
  // verifies them over either line-ending form: the library makes binary ones only.
  auto packet = own_signature(*key, kTextSignature, as_bytes(text));
  if (!packet) return fail("sign: unsupported signing key algorithm " + key->alg);
  return enarmor(QM_TRY(std::move(*packet)), "signature");
}

}  // namespace quillmere::crypto
