// Decryption with the held keys, signature verdicts and detached verification.
#include <algorithm>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <set>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "base/helpers.hpp"

#include "crypto/crypto.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/detail/session_key.hpp"
#include "records/json.hpp"

namespace quillmere::crypto {

using namespace detail;

namespace {

constexpr std::size_t kHeadChunk = 64 * 1024;
constexpr std::size_t kHeadLimit = 1024 * 1024;

// The limit named in the refusal, in MiB.
Error refused_output(std::size_t limit_mib) {
  return Error(fmt::format(
      "decrypted output exceeds {} MiB and was refused (possible decompression bomb)", limit_mib));
}

// A block of plaintext memory, wiped over what was written into it before it goes. Large blocks
// get a mapping of their own, so that each goes back to the system as soon as it is freed,
// whatever the heap's thresholds are by then.
class PlainBlock {
 public:
  explicit PlainBlock(std::size_t size) : size_(size) {
    if (size_ >= kMappedFrom) {
      void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<std::uint8_t*>(p);
    } else {
      data_ = new std::uint8_t[size_];
    }
  }
  ~PlainBlock() {
    if (!data_) return;
    base::secure_wipe(data_, used_);
    if (size_ >= kMappedFrom)
      munmap(data_, size_);
    else
      delete[] data_;
  }
  PlainBlock(PlainBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(o.size_), used_(o.used_) {}
  PlainBlock(const PlainBlock&) = delete;
  PlainBlock& operator=(const PlainBlock&) = delete;
  PlainBlock& operator=(PlainBlock&&) = delete;

  std::size_t room() const { return size_ - used_; }
  std::size_t size() const { return size_; }
  ByteView used() const { return {data_, used_}; }
  void append(const std::uint8_t* p, std::size_t n) {
    std::memcpy(data_ + used_, p, n);
    used_ += n;
  }

 private:
  static constexpr std::size_t kMappedFrom = 1 << 20;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

// Plaintext gathered in blocks that double up to a largest size, so that growing never copies
// what is there: at most the output and one block are held while it comes in, and handing it
// over moves block by block into the one buffer of the result, each block going as it is moved.
class PlainChunks {
 public:
  std::size_t size() const { return size_; }
  void append(ByteView piece) {
    while (!piece.empty()) {
      if (blocks_.empty() || blocks_.back().room() == 0)
        blocks_.emplace_back(blocks_.empty() ? kFirst
                                             : std::min(kLargest, 2 * blocks_.back().size()));
      std::size_t n = std::min(piece.size(), blocks_.back().room());
      blocks_.back().append(piece.data(), n);
      piece = piece.subspan(n);
      size_ += n;
    }
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  // The whole plaintext in one buffer (untouched pages until written, so its memory grows as
  // the blocks' shrinks).
  Bytes take() {
    Bytes out;
    out.reserve(size_);
    for (auto& b : blocks_) {
      out.insert(out.end(), b.used().begin(), b.used().end());
      PlainBlock gone = std::move(b);
    }
    clear();
    return out;
  }

 private:
  static constexpr std::size_t kFirst = 64 * 1024;
  static constexpr std::size_t kLargest = 16 << 20;
  std::vector<PlainBlock> blocks_;
  std::size_t size_ = 0;
};

// Where the message bytes come from: a buffer, or a stream read piece by piece.
struct Source {
  ByteView memory;
  std::istream* stream = nullptr;
  bool failed = false;

  // Reads up to len bytes after what was already taken; 0 at the end.
  std::size_t read(std::uint8_t* buf, std::size_t len) {
    if (!stream) {
      std::size_t n = std::min(len, memory.size());
      if (n) std::memcpy(buf, memory.data(), n);
      memory = memory.subspan(n);
      return n;
    }
    stream->read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(len));
    auto n = static_cast<std::size_t>(stream->gcount());
    if (stream->bad()) failed = true;
    return n;
  }
};

// Feeds the rewritten session-key packets, then the rest of the message.
struct Feed {
  Bytes head;
  std::size_t head_pos = 0;
  Source* source = nullptr;
};

bool feed_read(void* ctx, void* buf, size_t len, size_t* read) {
  auto* f = static_cast<Feed*>(ctx);
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  if (f->head_pos < f->head.size()) {
    done = std::min(len, f->head.size() - f->head_pos);
    std::memcpy(out, f->head.data() + f->head_pos, done);
    f->head_pos += done;
  }
  if (done < len) done += f->source->read(out + done, len - done);
  *read = done;
  return !f->source->failed;
}

// Where the plaintext goes: into memory up to the limit, or out to a stream.
// The plaintext gathered here is wiped wherever the sink lets it go (refused, failed); what is
// handed on belongs to the caller.
struct Sink {
  PlainChunks data;
  std::size_t cap = kMaxPlaintext;
  bool over = false;
  std::ostream* stream = nullptr;
  bool write_failed = false;
};

bool sink_write(void* ctx, const void* buf, size_t len) {
  auto* s = static_cast<Sink*>(ctx);
  if (s->stream) {
    s->stream->write(static_cast<const char*>(buf), static_cast<std::streamsize>(len));
    if (!s->stream->good()) s->write_failed = true;
    return !s->write_failed;
  }
  if (len > s->cap - s->data.size()) {
    s->over = true;
    s->data.clear();
    return false;
  }
  s->data.append(ByteView(static_cast<const std::uint8_t*>(buf), len));
  return true;
}

bool is_binary_start(std::uint8_t b) { return (b & 0x80) != 0; }

// The head of a message: its session-key packets and the start of the data after them.
struct Head {
  Bytes bytes;
  EskScan scan;
};

// Reads the head of the message. An armoured message is unwrapped first (in memory, into owned,
// which source then reads).
Result<Head> read_head(Source& source, Bytes& owned) {
  Head head;
  std::uint8_t first = 0;
  std::size_t got = source.read(&first, 1);
  if (got == 0) return fail("start decryptor");
  head.bytes.push_back(first);
  if (!is_binary_start(first)) {
    Bytes all = head.bytes;
    std::uint8_t buf[kHeadChunk];
    while (std::size_t n = source.read(buf, sizeof buf)) all.insert(all.end(), buf, buf + n);
    if (source.failed) return fail("start decryptor");
    auto bin = dearmor(all);
    if (!bin) return fail("start decryptor");
    owned = std::move(*bin);
    source = Source{owned};
    head.bytes.clear();
  }
  while (true) {
    auto status = scan_esk(head.bytes, head.scan);
    if (status == EskStatus::Ok) break;
    if (status == EskStatus::Bad || head.bytes.size() >= kHeadLimit) return fail("start decryptor");
    std::size_t old = head.bytes.size();
    head.bytes.resize(old + kHeadChunk);
    std::size_t n = source.read(head.bytes.data() + old, kHeadChunk);
    head.bytes.resize(old + n);
    if (n == 0) return fail("start decryptor");
  }
  // Only integrity-protected encrypted data is opened.
  if (head.scan.data_tag != tag::seipd && head.scan.data_tag != tag::aead)
    return fail("start decryptor");
  return head;
}

// For the OpenPGP library: the public-key session key packets rewritten so that each of our
// keys is tried against each of them, hidden recipients included, in key order. Password
// session keys are dropped.
Result<Feed> library_feed(const Head& head, const DecryptionKeyList& keys) {
  Feed feed;
  static const Bytes wildcard(8, 0);
  const auto& bytes = head.bytes;
  for (const auto& src : keys) {
    if (!src.keys) continue;
    for (const auto& key : *src.keys) {
      for (const auto& p : head.scan.pkesks) {
        if (p.keyid_at == 0 || (p.keyid != key.keyid && p.keyid != wildcard)) continue;
        std::size_t at = feed.head.size();
        feed.head.insert(feed.head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p.start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(p.end));
        std::copy(key.keyid.begin(), key.keyid.end(),
                  feed.head.begin() + static_cast<std::ptrdiff_t>(at + (p.keyid_at - p.start)));
      }
    }
  }
  for (const auto& p : head.scan.pkesks)
    if (p.keyid_at == 0)
      feed.head.insert(feed.head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p.start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(p.end));
  if (feed.head.empty()) return fail("start decryptor");
  feed.head.insert(feed.head.end(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(head.scan.data_start), bytes.end());
  return feed;
}

// The session key of the message from our own keys: each key of the list in order against each
// session key packet in message order (whatever key id it names, the wildcard included); the
// first whose key opens the encrypted data's prefix. Nothing when none does here (a kind of key
// or cipher this code does not open itself), which leaves the message to the library.
std::optional<SessionKey> own_session_key(const Head& head, const DecryptionKeyList& keys) {
  ViewSource data(ByteView(head.bytes).subspan(head.scan.data_start));
  std::uint8_t tag = 0;
  bool bad = false;
  auto body = next_packet(data, tag, bad);
  std::array<std::uint8_t, kDataHeadBytes> start{};
  std::size_t got = 0;
  while (body && got < start.size())
    if (std::size_t n = body->read(start.data() + got, start.size() - got); n) got += n;
    else break;
  if (got < start.size()) return std::nullopt;
  static const Bytes wildcard(8, 0);
  const ByteView bytes(head.bytes);
  for (const auto& src : keys) {
    if (!src.keys || !src.material) continue;
    for (const auto& key : *src.keys) {
      for (const auto& p : head.scan.pkesks) {
        if (p.keyid_at == 0 || (p.keyid != key.keyid && p.keyid != wildcard)) continue;
        std::size_t body_at = p.keyid_at - 1;  // the version byte
        auto session = recover_session_key(src.material->view(), key.keyid,
                                           bytes.subspan(body_at, p.end - body_at));
        if (session && handles_cipher(session->algo) && opens_with(start, *session))
          return session;
      }
    }
  }
  return std::nullopt;
}

// The head's bytes after the session keys, then the rest of the source.
class MessageRest : public ByteSource {
 public:
  MessageRest(ByteView head_rest, Source& source) : head_(head_rest), source_(source) {}
  std::size_t read(std::uint8_t* buf, std::size_t len) override {
    if (!head_.empty()) {
      std::size_t n = std::min(len, head_.size());
      std::memcpy(buf, head_.data(), n);
      head_ = head_.subspan(n);
      return n;
    }
    return source_.read(buf, len);
  }

 private:
  ByteView head_;
  Source& source_;
};

// Parses the signer list, skipping entries that are not exactly one certificate.
std::set<std::string> load_signers(rnp_ffi_t ffi, const std::vector<std::string>& signers) {
  std::set<std::string> fprs;
  for (const auto& text : signers) {
    auto cert = Cert::parse(text);
    if (!cert) continue;
    if (!import_trusted(ffi, cert->data().public_binary)) continue;
    fprs.insert(cert->fingerprint());
  }
  return fprs;
}

bool signed_by(rnp_op_verify_signature_t sig, const std::set<std::string>& signers) {
  if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) return false;
  rnp_key_handle_t raw = nullptr;
  if (rnp_op_verify_signature_get_key(sig, &raw) != RNP_SUCCESS || raw == nullptr) return false;
  Key key(raw);
  return signers.count(primary_fingerprint_of(key.get())) > 0;
}

// Whether any signature of the packets, checked over data as a detached signature, is good and
// made by one of the signers.
bool detached_signed_by(rnp_ffi_t ffi, ByteView data, ByteView signature,
                        const std::set<std::string>& signers) {
  auto in = input_from(data);
  auto sig_in = input_from(signature);
  rnp_op_verify_t raw = nullptr;
  if (!in || !sig_in ||
      rnp_op_verify_detached_create(&raw, ffi, in->get(), sig_in->get()) != RNP_SUCCESS)
    return false;
  VerifyOp op(raw);
  rnp_op_verify_execute(raw);
  size_t count = 0;
  rnp_op_verify_get_signature_count(raw, &count);
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(raw, i, &sig) == RNP_SUCCESS && sig &&
        signed_by(sig, signers))
      return true;
  }
  return false;
}

bool signature_only_failure(rnp_result_t rc) {
  return rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_SIGNATURE_EXPIRED ||
         rc == RNP_ERROR_KEY_NOT_FOUND || rc == RNP_ERROR_SIGNATURE_UNKNOWN ||
         rc == RNP_ERROR_NO_SIGNATURES_FOUND;
}

Result<Ffi> load_keys(const DecryptionKeyList& keys) {
  auto ffi = QM_TRY(new_ffi());
  for (const auto& src : keys)
    if (src.material && !src.material->empty())
      QM_TRY_CTX(import_trusted(ffi.get(), src.material->view()), "start decryptor");
  return ffi;
}

std::string keys_tag(const DecryptionKeyList& keys) {
  std::string tag;
  for (const auto& src : keys) {
    if (src.keys)
      for (const auto& k : *src.keys) tag += k.fingerprint + ",";
    tag += "|";
  }
  return tag;
}

}  // namespace

namespace detail {
// The last two key sets used (the whole list and the user's own keys, typically).
struct KeyringCache {
  struct Entry {
    std::string tag;
    Ffi ffi;
  };
  std::vector<Entry> entries;  // most recent first
  // Keyrings with signer certificates added, by the decryption keys and the exact signer texts.
  struct Verifying {
    std::string tag;
    std::vector<std::string> signer_texts;
    Ffi ffi;
    std::set<std::string> signers;
  };
  std::vector<Verifying> verifying;  // most recent first
};
}  // namespace detail

namespace {

constexpr std::size_t kVerifyingKeyrings = 8;

// The held keys' keyrings and the library objects in them are used by one operation at a time:
// the rest of a decryption (the head, our own session-key recovery, the data) runs on several
// threads at once with the same held key (the headers of a page are opened in parallel).
std::mutex& held_keyrings_mutex() {
  static std::mutex m;
  return m;
}

// Locks the held keyrings for an operation with the held key (none for a keyring of its own).
std::unique_lock<std::mutex> lock_keyrings(const UnlockedKey* held) {
  if (!held) return {};
  return std::unique_lock(held_keyrings_mutex());
}

// The keyring an operation runs in and the signers added to it. With the held key, keyrings are
// kept between operations (importing keys costs more than a mail-sized decryption): by the set
// of decryption keys, and with signers by those keys and the signer texts, exactly.
Result<rnp_ffi_t> keyring_for(const UnlockedKey* held, const DecryptionKeyList& keys,
                              const std::vector<std::string>& signer_texts, Ffi& fresh,
                              std::set<std::string>& signers) {
  if (!held) {
    fresh = QM_TRY(load_keys(keys));
    signers = load_signers(fresh.get(), signer_texts);
    return fresh.get();
  }
  std::string tag = keys_tag(keys);
  auto& cache = held->keyring_cache;
  if (!cache) cache = std::make_shared<KeyringCache>();
  if (!signer_texts.empty()) {
    auto& list = cache->verifying;
    auto it = std::find_if(list.begin(), list.end(), [&](const KeyringCache::Verifying& e) {
      return e.tag == tag && e.signer_texts == signer_texts;
    });
    if (it == list.end()) {
      auto loaded = QM_TRY(load_keys(keys));
      auto found = load_signers(loaded.get(), signer_texts);
      if (list.size() >= kVerifyingKeyrings) list.pop_back();
      list.insert(list.begin(), {std::move(tag), signer_texts, std::move(loaded), std::move(found)});
    } else if (it != list.begin()) {
      std::rotate(list.begin(), it, it + 1);
    }
    signers = list.front().signers;
    return list.front().ffi.get();
  }
  auto& entries = cache->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const KeyringCache::Entry& e) { return e.tag == tag; });
  if (it == entries.end()) {
    auto loaded = QM_TRY(load_keys(keys));
    if (entries.size() >= 2) entries.pop_back();
    entries.insert(entries.begin(), {std::move(tag), std::move(loaded)});
  } else if (it != entries.begin()) {
    std::rotate(entries.begin(), it, it + 1);
  }
  return entries.front().ffi.get();
}

// The verdict on the signatures of a message whose plaintext is at hand: each checked over it
// as a detached signature against the signer certificates.
Verdict verdict_of(rnp_ffi_t ffi, const std::set<std::string>& signers, ByteView plaintext,
                   const std::vector<Bytes>& signatures) {
  if (signers.empty() || signatures.empty()) return Verdict::None;
  Bytes packets;
  for (const auto& sig : signatures) packets.insert(packets.end(), sig.begin(), sig.end());
  return detached_signed_by(ffi, plaintext, packets, signers) ? Verdict::Good : Verdict::Failed;
}

// Makes sure the head holds the start of the encrypted data's body, as far as the message goes.
void extend_head(Head& head, Source& source) {
  const std::size_t want = head.scan.data_start + 6 + kDataHeadBytes;
  while (head.bytes.size() < want) {
    std::size_t old = head.bytes.size();
    head.bytes.resize(old + kHeadChunk);
    std::size_t n = source.read(head.bytes.data() + old, kHeadChunk);
    head.bytes.resize(old + n);
    if (n == 0) break;
  }
}

// Integrity-protected data opened with a session key from our own keys, in one pass: the
// plaintext goes to the sink as it is decrypted, the content is held to the shape of one
// message, and the signatures are checked over the plaintext afterwards.
Result<Decrypted> open_own(const UnlockedKey* held, const DecryptionKeyList& keys, Head& head,
                           Source& source, const SessionKey& session,
                           const std::vector<std::string>& signer_texts, Sink& sink,
                           std::size_t limit_mib) {
  MessageRest rest(ByteView(head.bytes).subspan(head.scan.data_start), source);
  std::uint8_t tag = 0;
  bool bad = false;
  auto body = next_packet(rest, tag, bad);
  if (!body || tag != tag::seipd) return fail("decrypt body");
  auto opened = open_data(
      *body, session,
      [&](ByteView piece) { return sink_write(&sink, piece.data(), piece.size()); },
      sink.cap + (1u << 20));
  if (sink.over) return fail(refused_output(limit_mib));
  if (opened.status == OpenStatus::Overloaded)
    return fail(Error("more signature packets than a message carries").context("decrypt body"));
  if (opened.status != OpenStatus::Ok || source.failed) return fail("decrypt body");
  // The message ends with its encrypted data: a packet after it (a literal, a second encrypted
  // packet) is no part of what was checked, and such input is malformed.
  std::uint8_t after = 0;
  if (rest.read(&after, 1) != 0 || source.failed) return fail("start decryptor");

  Decrypted result;
  result.plaintext = sink.data.take();
  if (!signer_texts.empty() && !opened.signatures.empty()) {
    auto keyrings = lock_keyrings(held);
    Ffi fresh;
    std::set<std::string> signers;
    rnp_ffi_t ffi = QM_TRY(keyring_for(held, keys, signer_texts, fresh, signers));
    result.verdict = verdict_of(ffi, signers, result.plaintext, opened.signatures);
  }
  return result;
}

// cap: the most plaintext taken; limit_mib: the limit as the refusal names it.
Result<Decrypted> open_message(const UnlockedKey* held, const DecryptionKeyList& keys,
                               Source source, const std::vector<std::string>& signer_texts,
                               std::size_t cap, std::ostream* destination = nullptr,
                               std::size_t limit_mib = kMaxPlaintext >> 20) {
  Bytes owned;
  auto head = QM_TRY(read_head(source, owned));
  Sink sink;
  sink.cap = cap;
  sink.stream = destination;
  // Plaintext that goes to a stream is not at hand to check signatures over afterwards.
  if (head.scan.data_tag == tag::seipd && (!destination || signer_texts.empty())) {
    extend_head(head, source);
    if (auto session = own_session_key(head, keys))
      return open_own(held, keys, head, source, *session, signer_texts, sink, limit_mib);
  }
  auto feed = QM_TRY(library_feed(head, keys));
  feed.source = &source;

  auto keyrings = lock_keyrings(held);
  Ffi fresh;
  std::set<std::string> signers;
  rnp_ffi_t ffi = QM_TRY(keyring_for(held, keys, signer_texts, fresh, signers));

  rnp_input_t raw_in = nullptr;
  if (rnp_input_from_callback(&raw_in, feed_read, nullptr, &feed) != RNP_SUCCESS)
    return fail("start decryptor");
  Input in(raw_in);
  rnp_output_t raw_out = nullptr;
  if (rnp_output_to_callback(&raw_out, sink_write, nullptr, &sink) != RNP_SUCCESS)
    return fail("start decryptor");
  Output out(raw_out);
  rnp_op_verify_t raw_op = nullptr;
  if (rnp_op_verify_create(&raw_op, ffi, in.get(), out.get()) != RNP_SUCCESS)
    return fail("start decryptor");
  VerifyOp op(raw_op);
  rnp_result_t rc = rnp_op_verify_execute(raw_op);
  if (sink.over) return fail(refused_output(limit_mib));
  if (sink.write_failed) return fail("decrypt body");

  char* mode_raw = nullptr;
  bool valid = false;
  rnp_op_verify_get_protection_info(raw_op, &mode_raw, nullptr, &valid);
  std::string mode = take_string(mode_raw);
  bool protected_ok = mode == "cfb-mdc" || mode.starts_with("aead");
  if (!(rc == RNP_SUCCESS || signature_only_failure(rc)) || !valid || !protected_ok) {
    rnp_recipient_handle_t used = nullptr;
    rnp_op_verify_get_used_recipient(raw_op, &used);
    return fail(used ? "decrypt body" : "start decryptor");
  }

  Decrypted result;
  result.plaintext = sink.data.take();
  size_t count = 0;
  rnp_op_verify_get_signature_count(raw_op, &count);
  if (!signers.empty() && count > 0) {
    result.verdict = Verdict::Failed;
    for (size_t i = 0; i < count; ++i) {
      rnp_op_verify_signature_t sig = nullptr;
      if (rnp_op_verify_get_signature_at(raw_op, i, &sig) == RNP_SUCCESS && sig &&
          signed_by(sig, signers)) {
        result.verdict = Verdict::Good;
        break;
      }
    }
  }
  return result;
}

}  // namespace

std::string_view verdict_name(Verdict v) {
  for (const auto& n : qm_enum_names(std::type_identity<Verdict>{}))
    if (n.value == v) return n.text;
  return "none";
}

DecryptionKeyList decryption_key_list(const UnlockedKey& held) {
  DecryptionKeyList out = own_decryption_keys(held);
  for (const auto& share : held.opened_share_keys)
    out.push_back({&share.decryption_keys, &share.secret_key});
  return out;
}

DecryptionKeyList own_decryption_keys(const UnlockedKey& held) {
  return {{&held.decryption_keys, &held.decryption_material}};
}

Result<Decrypted> decrypt_and_verify_capped(const UnlockedKey& held, const DecryptionKeyList& keys,
                                            ByteView message,
                                            const std::vector<std::string>& signers,
                                            std::size_t cap) {
  return open_message(&held, keys, Source{message}, signers, cap);
}

Result<Decrypted> decrypt_and_verify_within(const UnlockedKey& held, const DecryptionKeyList& keys,
                                            ByteView message,
                                            const std::vector<std::string>& signers,
                                            std::size_t limit_mib) {
  limit_mib = std::clamp<std::size_t>(limit_mib, 1, kMaxPlaintext >> 20);
  return open_message(&held, keys, Source{message}, signers, limit_mib << 20, nullptr, limit_mib);
}

Result<Decrypted> decrypt_and_verify(const UnlockedKey& held, const DecryptionKeyList& keys,
                                     ByteView message, const std::vector<std::string>& signers) {
  return decrypt_and_verify_capped(held, keys, message, signers, kMaxPlaintext);
}

Result<std::string> utf8_text(ByteView plaintext) {
  if (!records::valid_utf8({reinterpret_cast<const char*>(plaintext.data()), plaintext.size()}))
    return fail("decrypt utf-8");
  std::string out;
  out.reserve(plaintext.size());
  for (std::size_t i = 0; i < plaintext.size(); ++i) {
    if (plaintext[i] == '\r' && i + 1 < plaintext.size() && plaintext[i + 1] == '\n') continue;
    out.push_back(static_cast<char>(plaintext[i]));
  }
  return out;
}

Result<std::string> decrypt_text(const UnlockedKey& held, std::string_view message) {
  auto d = QM_TRY(decrypt_and_verify(held, decryption_key_list(held), as_bytes(message), {}));
  return utf8_text(d.plaintext);
}

Result<std::string> decrypt_small_text(const UnlockedKey& held, std::string_view message,
                                       std::size_t limit_mib) {
  auto d = QM_TRY(open_message(&held, decryption_key_list(held), Source{as_bytes(message)}, {},
                               limit_mib << 20, nullptr, limit_mib));
  return utf8_text(d.plaintext);
}

Result<VerifiedText> decrypt_verify_text(const UnlockedKey& held, std::string_view message,
                                         const std::vector<std::string>& signers) {
  auto d = QM_TRY(decrypt_and_verify(held, decryption_key_list(held), as_bytes(message), signers));
  VerifiedText out;
  out.text = QM_TRY(utf8_text(d.plaintext));
  out.sig = d.verdict;
  return out;
}

Result<Bytes> decrypt_bytes(const UnlockedKey& held, ByteView message) {
  auto d = QM_TRY(decrypt_and_verify(held, decryption_key_list(held), message, {}));
  return std::move(d.plaintext);
}

Result<Bytes> decrypt_reader(const UnlockedKey& held, std::istream& source) {
  Source src;
  src.stream = &source;
  auto d = QM_TRY(open_message(&held, decryption_key_list(held), src, {}, kMaxPlaintext));
  return std::move(d.plaintext);
}

Result<Verdict> decrypt_to_stream(const DecryptionKeyList& keys, std::istream& source,
                                  std::ostream& destination,
                                  const std::vector<std::string>& signers) {
  Source src;
  src.stream = &source;
  auto d = QM_TRY(open_message(nullptr, keys, src, signers, kMaxPlaintext, &destination));
  destination.flush();
  if (!destination.good()) return fail("decrypt body");
  return d.verdict;
}

bool verify_detached(ByteView data, ByteView signature, const std::vector<std::string>& signers) {
  auto ffi = new_ffi();
  if (!ffi) return false;
  const auto fprs = load_signers(ffi->get(), signers);
  if (fprs.empty() || signature.empty()) return false;
  return detached_signed_by(ffi->get(), data, signature, fprs);
}

}  // namespace quillmere::crypto
