// The service model's files and folders: listings, content, single and resumable uploads,
// content replacement, moves, renames, the trash, and sharing a folder or a file.
#include <algorithm>
#include <set>

#include "base/base64.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

using namespace model;

namespace {

// Every upload status reports this size to the client as chunkSize. The chunk handler itself
// checks only the offset, so a piece of another length is accepted too.
constexpr std::uint64_t kChunk = 4194304;
// The deepest level a moved folder may take, counting a folder at the top of the tree as level 1.
constexpr int kMaxDepth = 20;

// Adds the file's version as a header, so a client can send it back as expectedVersion on its next
// replacement.
Reply with_version(Reply r, std::int64_t version) {
  r.headers.emplace_back("X-File-Version", std::to_string(version));
  return r;
}

bool writable(ServiceModel::Impl::Access a) { return a == ServiceModel::Impl::Access::Write; }

}  // namespace

// Answers a pointer into the stored rows, so changes through it change the state and it must not
// be used once the row is erased. Trashed files are found too; callers that care test the flag
// themselves.
FileRow* ServiceModel::Impl::file(const std::string& id) {
  for (auto& f : st.files)
    if (f.id == id) return &f;
  return nullptr;
}

// Like file(), this also finds trashed folders. Null means that no row has the id.
FolderRow* ServiceModel::Impl::folder(const std::string& id) {
  for (auto& f : st.folders)
    if (f.id == id) return &f;
  return nullptr;
}

// Walks from the folder up through its parents and answers the first share it meets, so the
// nearest one wins. With A shared as s1 and A > B > C, asking for C passes B and answers s1. No
// folder, or a parent id without a row, gives none.
std::optional<std::string> ServiceModel::Impl::share_of_folder(
    const std::optional<std::string>& folder_id) {
  std::optional<std::string> at = folder_id;
  // The limit of 256 steps ends the walk even if the parent links form a loop.
  for (int guard = 0; at && guard < 256; ++guard) {
    FolderRow* f = folder(*at);
    if (f == nullptr) return std::nullopt;
    if (f->shareId) return f->shareId;
    at = f->parentId;
  }
  return std::nullopt;
}

// A share put on the file itself comes before one inherited from the folders above it.
std::optional<std::string> ServiceModel::Impl::share_of_file(const FileRow& f) {
  if (f.shareId) return f.shareId;
  return share_of_folder(f.parentId);
}

// Ownership is tested before shares, so an owner needs no membership. Otherwise the nearest share
// decides: a "reader" member may read, a member with another role may write, and a user who is not
// a member gets nothing.
ServiceModel::Impl::Access ServiceModel::Impl::folder_access(
    const std::string& user, const std::optional<std::string>& folder_id) {
  if (!folder_id) return Access::Write;  // the top of the user's own tree
  FolderRow* f = folder(*folder_id);
  // A trashed folder gives no access even to its owner, which keeps it from being a parent for new
  // or moved items. folders() makes its own exception so that the owner can still reach it.
  if (f == nullptr || f->trashed) return Access::None;
  if (f->owner == user) return Access::Write;
  auto sid = share_of_folder(folder_id);
  if (!sid) return Access::None;
  Share* s = share(*sid);
  const ShareMember* m = s ? member(*s, user) : nullptr;
  if (m == nullptr) return Access::None;
  return m->role == "reader" ? Access::Read : Access::Write;
}

// Unlike folder_access, this ignores the trashed flag, because restoring and permanent deletion
// must still reach a trashed file. replace_content therefore tests the flag itself.
ServiceModel::Impl::Access ServiceModel::Impl::file_access(const std::string& user,
                                                           const FileRow& f) {
  if (f.owner == user) return Access::Write;
  auto sid = share_of_file(f);
  if (!sid) return Access::None;
  Share* s = share(*sid);
  const ShareMember* m = s ? member(*s, user) : nullptr;
  if (m == nullptr) return Access::None;
  return m->role == "reader" ? Access::Read : Access::Write;
}

// Raises the file revision of the owner and the share's members. The members are read from the
// stored share, so call this while that share is still in the state.
void ServiceModel::Impl::files_changed(const std::string& owner,
                                       const std::optional<std::string>& share_id) {
  // A set, so an owner who is also listed as a member is raised once per change.
  std::set<std::string> users = {owner};
  if (share_id)
    if (Share* s = share(*share_id))
      for (const auto& m : s->members) users.insert(m.username);
  for (const auto& u : users) ++st.fileRevision[u];
}

// Adds up the stored content, not the sizeBytes the client declared. Trashed files still count
// until they are permanently deleted; unfinished uploads do not, as their bytes are held in the
// session.
std::uint64_t ServiceModel::Impl::used_bytes(const std::string& user) const {
  std::uint64_t n = 0;
  for (const auto& f : st.files)
    if (f.owner == user) {
      auto it = blobs.find("file:" + f.id);
      if (it != blobs.end()) n += it->second.size();
    }
  return n;
}

// The answer depends on the viewer: writable is worked out for that user, and shareId is the share
// in effect, which may come from a folder above.
Value ServiceModel::Impl::file_json(const FileRow& f, const std::string& viewer) {
  auto sid = share_of_file(f);
  return j::o({{"id", j::s(f.id)},
               {"parentId", j::s(f.parentId)},
               {"headersBlob", j::s(f.headersBlob)},
               {"sizeBytes", j::i(static_cast<std::int64_t>(f.sizeBytes))},
               {"createdAt", j::s(f.createdAt)},
               {"version", j::i(f.version)},
               {"shareId", j::s(sid)},
               {"owner", j::s(f.owner)},
               {"writable", j::b(writable(file_access(viewer, f)))}});
}

Value ServiceModel::Impl::folder_json(const FolderRow& f, const std::string& viewer) {
  // This is the share in effect, perhaps inherited, while sharedRoot below looks only at the
  // folder's own shareId. A subfolder of a shared folder thus has a shareId but is no root.
  auto sid = share_of_folder(f.id);
  bool mine = f.owner == viewer;
  // A folder shared with the viewer sits at the top of the viewer's tree.
  bool root = f.shareId.has_value();
  // The owner keeps seeing the real parent. Folders below the shared root keep theirs for members
  // too, since the same share reaches that parent.
  std::optional<std::string> parent = (!mine && root) ? std::nullopt : f.parentId;
  return j::o({{"id", j::s(f.id)},
               {"parentId", j::s(parent)},
               {"headersBlob", j::s(f.headersBlob)},
               {"createdAt", j::s(f.createdAt)},
               {"shareId", j::s(sid)},
               {"sharedWithMe", j::b(!mine)},
               {"sharedRoot", j::b(root)},
               {"owner", j::s(f.owner)},
               {"writable", j::b(writable(folder_access(viewer, f.id)))}});
}

// Shared by the single-request upload and the completed upload session. The checks run before
// anything is stored, so a refused call leaves no row and no content behind.
Reply ServiceModel::Impl::create_file(Call& c, const std::string& headers, std::uint64_t size,
                                      std::optional<std::string> parent,
                                      std::optional<std::string> op_id, std::string content,
                                      int status) {
  const std::string me = c.me();
  // A repeated request with the same operation id answers the file already made instead of
  // creating a second one. This comes before the parent and quota checks, so a retry succeeds even
  // if the quota has filled up since.
  if (op_id)
    for (const auto& f : st.files)
      if (f.opId == op_id && (f.owner == me || file_access(me, f) != Access::None))
        return answer(200, file_json(f, me));
  Access a = folder_access(me, parent);
  if (a == Access::None) return error(400, "invalid_parent");
  if (a == Access::Read) return error(403, "read_only");
  // A file put in a shared folder belongs to the folder's owner, whoever uploads it, and counts
  // against that owner's quota. The lookup cannot be null here, because folder_access has just
  // found the folder.
  std::string owner = parent ? folder(*parent)->owner : me;
  User* u = user(owner);
  if (u == nullptr) return error(400, "invalid_parent");
  if (u->readOnly) return error(403, "read_only");
  if (used_bytes(owner) + content.size() > u->quotaBytes) return error(413, "over_quota");
  FileRow f;
  f.id = new_id("file");
  f.owner = owner;
  f.parentId = std::move(parent);
  f.headersBlob = headers;
  f.sizeBytes = size;
  f.createdAt = now_text();
  f.opId = std::move(op_id);
  blobs["file:" + f.id] = std::move(content);
  st.files.push_back(f);
  files_changed(owner, share_of_file(f));
  return with_version(answer(status, file_json(f, me)), f.version);
}

// Replaces the content in place under the same id. Without new headers the old ones stay. As in
// create_file, each refusal comes before the first change.
Reply ServiceModel::Impl::replace_content(Call& c, FileRow& f, std::optional<std::string> headers,
                                          std::uint64_t size, std::optional<std::int64_t> expected,
                                          std::string content) {
  Access a = file_access(c.me(), f);
  if (a == Access::None) return error(404, "not_found");
  if (a == Access::Read) return error(403, "read_only");
  if (f.trashed) return error(409, "in_trash");
  // A missing, zero or negative expected version skips the comparison. With the file at version 3,
  // an expected 2 is answered 409 with currentVersion 3, while an expected 3 goes through and
  // makes version 4.
  if (expected && *expected > 0 && *expected != f.version)
    return answer(409, j::o({{"error", j::s(std::string("version_conflict"))},
                             {"currentVersion", j::i(f.version)}}));
  User* u = user(f.owner);
  // The old content is taken off the total, as it is about to be replaced. With a quota of 100, 90
  // used and 30 of that in this file, 40 new bytes give exactly 100 and pass; 41 are refused.
  auto old = blobs["file:" + f.id].size();
  if (u && used_bytes(f.owner) - old + content.size() > u->quotaBytes)
    return error(413, "over_quota");
  if (headers) f.headersBlob = *headers;
  f.sizeBytes = size;
  ++f.version;
  blobs["file:" + f.id] = std::move(content);
  files_changed(f.owner, share_of_file(f));
  return with_version(ok(file_json(f, c.me())), f.version);
}

// A session is opened by POST, filled by chunk requests in order and ended by complete or DELETE.
// Its bytes stay out of the file rows and blobs until complete hands them to create_file or
// replace_content.
Reply ServiceModel::Impl::uploads_route(Call& c) {
  const std::string me = c.me();
  auto status_of = [](const Upload& u) {
    return j::o({{"id", j::s(u.id)},
                 {"receivedBytes", j::i(static_cast<std::int64_t>(u.content.size()))},
                 {"chunkSize", j::i(static_cast<std::int64_t>(kChunk))}});
  };
  if (c.n() == 2 && c.is("POST")) {
    auto req = records::read_text<records::UploadSessionRequest>(c.req.body);
    if (!req) return error(400, "invalid_payload");
    // The same operation uploaded before: the service reports it as done.
    if (req->opId)
      for (const auto& f : st.files)
        if (f.opId == req->opId && file_access(me, f) != Access::None)
          return ok(j::o({{"id", j::s(std::string())},
                          {"receivedBytes", j::i(0)},
                          {"done", j::o({{"id", j::s(f.id)}})}}));
    // Access and version are checked here before any content is sent, and again on completion,
    // because the file or its shares may change in between.
    if (req->replaces) {
      FileRow* f = file(*req->replaces);
      if (f == nullptr || file_access(me, *f) == Access::None) return error(404, "not_found");
      if (file_access(me, *f) == Access::Read) return error(403, "read_only");
      if (req->expectedVersion && *req->expectedVersion > 0 && *req->expectedVersion != f->version)
        return answer(409, j::o({{"error", j::s(std::string("version_conflict"))},
                                 {"currentVersion", j::i(f->version)}}));
    } else {
      // Completion dereferences the headers of a new file without a test, so a session without
      // them must not be opened. A replacement may leave them out.
      if (!req->headersBlob) return error(400, "invalid_payload");
      Access a = folder_access(me, req->parentId);
      if (a == Access::None) return error(400, "invalid_parent");
      if (a == Access::Read) return error(403, "read_only");
    }
    Upload u{new_id("up"), me, *req, {}};
    uploads[u.id] = u;
    return answer(201, status_of(u));
  }
  auto it = uploads.find(c.at(2));
  // Another user's session is answered exactly like one that does not exist.
  if (it == uploads.end() || it->second.owner != me) return error(404, "not_found");
  Upload& u = it->second;
  const std::string action = c.at(3);
  if (c.n() == 3 && c.is("GET")) return ok(status_of(u));
  if (c.n() == 3 && c.is("DELETE")) {
    uploads.erase(it);
    return no_content();
  }
  if (action == "chunk" && c.is("PUT")) {
    std::uint64_t offset = 0;
    try {
      offset = std::stoull(c.req.query_param("offset"));
    } catch (...) {
      return error(400, "invalid_payload");
    }
    // A chunk must start where the received bytes end, so gaps and repeats are refused. If 4194304
    // bytes are in and a chunk arrives with offset 0, the 409 answer carries receivedBytes
    // 4194304, from which the client can resume.
    if (offset != u.content.size()) return answer(409, status_of(u));
    u.content += c.req.body;
    return ok(status_of(u));
  }
  if (action == "complete" && c.is("POST")) {
    // The session is moved out first because u refers to the map entry that the next line
    // destroys. It is used up whatever follows: after an over_quota or version_conflict answer the
    // client has to open a new one.
    Upload done = std::move(u);
    uploads.erase(it);
    if (done.request.replaces) {
      FileRow* f = file(*done.request.replaces);
      if (f == nullptr) return error(404, "not_found");
      return replace_content(c, *f, done.request.headersBlob, done.request.sizeBytes,
                             done.request.expectedVersion, std::move(done.content));
    }
    return create_file(c, *done.request.headersBlob, done.request.sizeBytes,
                       done.request.parentId, done.request.opId, std::move(done.content), 200);
  }
  return error(404, "not_found");
}

Reply ServiceModel::Impl::files(Call& c) {
  const std::string me = c.me();
  const Value* b = c.json();

  // Cuts one page out of the rows unless all=1 is asked. total counts the rows before the cut, so
  // the client can tell how many pages there are.
  auto listing = [&](std::vector<const FileRow*> rows) {
    std::size_t total = rows.size();
    std::size_t size = page_size;
    std::vector<Value> out;
    std::size_t first = 0, last = total;
    if (c.req.query_param("all") != "1") {
      // Pages count from 1. A missing or unreadable number, or 0, gives the first page.
      std::size_t page = 1;
      try {
        if (!c.req.query_param("page").empty()) page = std::max<std::size_t>(1, std::stoul(c.req.query_param("page")));
      } catch (...) {
      }
      // Both ends are held to the total. With 25 rows and a page size of 10, page 3 covers rows 20
      // to 24, and page 4 starts and ends at 25, which gives an empty page rather than an error.
      first = std::min(total, (page - 1) * size);
      last = std::min(total, first + size);
    }
    for (std::size_t i = first; i < last; ++i) out.push_back(file_json(*rows[i], me));
    return ok(j::o({{"rows", j::a(std::move(out))},
                    {"total", j::i(static_cast<std::int64_t>(total))},
                    {"pageSize", j::i(static_cast<std::int64_t>(size))}}));
  };

  if (c.n() == 1) {
    if (c.is("GET")) {
      std::string q = c.req.query_param("folder");
      std::optional<std::string> wanted;
      // A missing or empty folder parameter, or "root", leaves wanted unset, which means the top
      // of the caller's own tree.
      if (!q.empty() && q != "root") wanted = percent_decode(q);
      if (wanted && folder_access(me, wanted) == Access::None) return error(404, "not_found");
      // Inside a folder the files of any owner are listed, as access to the folder was checked
      // above. At the top the owner must match, since everyone's top-level files have no parent.
      std::vector<const FileRow*> rows;
      for (const auto& f : st.files)
        if (!f.trashed && f.parentId == wanted && (wanted || f.owner == me)) rows.push_back(&f);
      return listing(std::move(rows));
    }
    if (c.is("POST")) {
      auto form = parse_multipart(c.req.header("content-type"), c.req.body);
      if (!form) return error(400, "invalid_payload");
      std::optional<std::string> headers, parent, op;
      std::optional<std::uint64_t> size;
      std::optional<std::string> content;
      for (auto& p : *form) {
        if (p.name == "headersBlob") headers = p.data;
        if (p.name == "parentId") parent = p.data;
        if (p.name == "opId") op = p.data;
        // An unreadable size leaves the value unset, and the check after the loop then refuses the
        // request.
        if (p.name == "sizeBytes") try {
            size = std::stoull(p.data);
          } catch (...) {
          }
        if (p.name == "ciphertext") content = std::move(p.data);
      }
      // The form field wins over the header when both are sent.
      if (!op && c.req.has_header("idempotency-key")) op = c.req.header("idempotency-key");
      if (!headers || !size || !content) return error(400, "invalid_payload");
      return create_file(c, *headers, *size, parent, op, std::move(*content), 200);
    }
    return error(405, "method_not_allowed");
  }

  // These fixed words are tested before the segment is taken as a file id.
  const std::string what = c.at(1);
  if (what == "uploads") return uploads_route(c);
  if (what == "revision" && c.n() == 2 && c.is("GET"))
    return ok(j::o({{"revision", j::i(st.fileRevision[me])}}));
  if (what == "trash" && c.n() == 2) {
    if (c.is("GET")) {
      std::vector<const FileRow*> rows;
      for (const auto& f : st.files)
        if (f.trashed && f.owner == me) rows.push_back(&f);
      return listing(std::move(rows));
    }
    if (c.is("DELETE")) {
      // The content goes first, because its keys are built from the rows that the next step
      // removes.
      for (const auto& f : st.files)
        if (f.trashed && f.owner == me) blobs.erase("file:" + f.id);
      std::erase_if(st.files, [&](const FileRow& f) { return f.trashed && f.owner == me; });
      files_changed(me, std::nullopt);
      return no_content();
    }
  }
  if (what == "folders" && c.n() == 4 && c.at(3) == "share") {
    FolderRow* f = folder(c.at(2));
    if (f == nullptr || folder_access(me, f->id) == Access::None) return error(404, "not_found");
    if (c.is("POST")) return share_item(c, "folder", f->id);
    if (c.is("DELETE")) return unshare_item(c, "folder", f->id);
    return error(405, "method_not_allowed");
  }

  FileRow* f = file(what);
  // No access and no such file get the same answer, so a user cannot tell them apart.
  if (f == nullptr || file_access(me, *f) == Access::None) return error(404, "not_found");
  const std::string action = c.at(2);
  if (c.n() == 2 && c.is("GET")) {
    // A row without stored content is answered with empty content, not with an error.
    auto it = blobs.find("file:" + f->id);
    std::string content = it == blobs.end() ? std::string() : it->second;
    Value v = file_json(*f, me);
    auto& obj = std::get<Value::Object>(v.v);
    obj["ciphertextBlob"] = j::s(base::base64_encode(content));
    return ok(v);
  }
  if (action == "share") {
    if (c.is("POST")) return share_item(c, "file", f->id);
    if (c.is("DELETE")) return unshare_item(c, "file", f->id);
    return error(405, "method_not_allowed");
  }
  if (action == "blob" && c.is("PATCH")) {
    auto form = parse_multipart(c.req.header("content-type"), c.req.body);
    if (!form) return error(400, "invalid_payload");
    std::optional<std::string> headers, content;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> expected;
    for (auto& p : *form) {
      try {
        if (p.name == "headersBlob") headers = p.data;
        if (p.name == "sizeBytes") size = std::stoull(p.data);
        if (p.name == "expectedVersion") expected = std::stoll(p.data);
      } catch (...) {
        return error(400, "invalid_payload");
      }
      if (p.name == "ciphertext") content = std::move(p.data);
    }
    // The headers and the expected version may be absent: the old headers then stay and no version
    // is compared.
    if (!size || !content) return error(400, "invalid_payload");
    return replace_content(c, *f, headers, *size, expected, std::move(*content));
  }
  // Everything below changes the file, so it needs write access. Access::None was already turned
  // away above.
  Access a = file_access(me, *f);
  if (a == Access::Read) return error(403, "read_only");
  // Taken before any change, because permanent deletion erases the row and its share could not be
  // found afterwards.
  auto share_before = share_of_file(*f);
  if (c.n() == 2 && c.is("PATCH")) {
    if (b == nullptr) return error(400, "invalid_payload");
    // An absent parentId leaves the file where it is; one that is present but yields no string
    // moves it to the top.
    if (b->find("parentId")) {
      auto parent = str_of(b, "parentId");
      Access pa = folder_access(me, parent);
      if (pa == Access::None) return error(400, "invalid_parent");
      if (pa == Access::Read) return error(403, "read_only");
      // A file without its own share must stay under the same share, or outside of any. Moving it
      // from a folder in s1 to an unshared folder is refused, while a file with its own shareId
      // keeps that share wherever it goes.
      if (!f->shareId && share_of_folder(parent) != share_before) return error(409, "key_boundary");
      f->parentId = parent;
    }
    if (auto headers = str_of(b, "headersBlob")) f->headersBlob = *headers;
    files_changed(f->owner, share_before);
    return ok(file_json(*f, me));
  }
  if (c.n() == 2 && c.is("DELETE")) {
    // Only the flag changes. The content stays stored, so the file can be restored, and it still
    // counts against the quota.
    f->trashed = true;
    files_changed(f->owner, share_before);
    return no_content();
  }
  if (action == "permanent" && c.is("DELETE")) {
    // Copies, because f points to the row being erased and both values are used after that.
    std::string id = f->id, owner = f->owner;
    blobs.erase("file:" + id);
    std::erase_if(st.files, [&](const FileRow& x) { return x.id == id; });
    files_changed(owner, share_before);
    return no_content();
  }
  if (action == "restore" && c.is("POST")) {
    f->trashed = false;
    // If the old folder is gone or itself in the trash, the file returns to the top instead of
    // under a folder nobody can open.
    if (f->parentId && folder_access(f->owner, f->parentId) == Access::None) f->parentId.reset();
    // The share is looked up only now, since the reset above may have taken the file out of a
    // shared folder.
    files_changed(f->owner, share_of_file(*f));
    return ok(file_json(*f, me));
  }
  return error(404, "not_found");
}

Reply ServiceModel::Impl::folders(Call& c) {
  const std::string me = c.me();
  const Value* b = c.json();
  // A folder and everything below it.
  auto subtree = [&](const std::string& root) {
    std::vector<std::string> out = {root};
    // The list grows while it is walked, hence the index instead of iterators. For A holding B and
    // C, and B holding D, it ends as A, B, C, D. It ends only because parent links form no loop,
    // which the move below ensures.
    for (std::size_t i = 0; i < out.size(); ++i)
      for (const auto& f : st.folders)
        if (f.parentId == out[i]) out.push_back(f.id);
    return out;
  };

  if (c.n() == 1 && c.is("GET")) {
    std::vector<Value> rows;
    Value::Object shares_map;
    std::vector<Value> shared_files;
    for (const auto& f : st.folders) {
      if (f.trashed) continue;
      if (f.owner == me || folder_access(me, f.id) != Access::None) rows.push_back(folder_json(f, me));
    }
    for (const auto& s : st.shares) {
      if ((s.kind != "folder" && s.kind != "file") || member(s, me) == nullptr || s.keys.empty())
        continue;
      // Only the last key is sent. Shares with no keys were skipped above, so back() has an
      // element to answer.
      const auto& k = s.keys.back();
      shares_map[s.id] = j::o({{"version", j::i(k.version)},
                               {"publicKeyArmored", j::s(k.publicKeyArmored)},
                               {"fingerprint", j::s(k.fingerprint)}});
      // A file shared on its own has no folder in the viewer's tree that would list it, so it is
      // sent separately.
      if (s.kind == "file" && s.owner != me)
        if (FileRow* f = file(s.target); f && !f->trashed) shared_files.push_back(file_json(*f, me));
    }
    Value sm;
    sm.v = std::move(shares_map);
    return ok(j::o({{"rows", j::a(std::move(rows))}, {"shares", sm},
                    {"sharedFiles", j::a(std::move(shared_files))}}));
  }
  if (c.n() == 1 && c.is("POST")) {
    auto headers = str_of(b, "headersBlob");
    if (!headers) return error(400, "invalid_payload");
    auto parent = str_of(b, "parentId");
    Access a = folder_access(me, parent);
    if (a == Access::None) return error(400, "invalid_parent");
    if (a == Access::Read) return error(403, "read_only");
    FolderRow f;
    f.id = new_id("fold");
    // As with files, a folder made inside another one belongs to the parent's owner, not to the
    // user who made it.
    f.owner = parent ? folder(*parent)->owner : me;
    f.parentId = parent;
    f.headersBlob = *headers;
    f.createdAt = now_text();
    // The row must be stored before the next two calls, which look the folder up by its id to find
    // its share and access.
    st.folders.push_back(f);
    files_changed(f.owner, share_of_folder(f.id));
    return ok(folder_json(f, me));
  }
  if (c.at(1) == "trash" && c.n() == 2 && c.is("GET")) {
    std::vector<Value> rows;
    for (const auto& f : st.folders) {
      if (!f.trashed || f.owner != me) continue;
      FolderRow* p = f.parentId ? folder(*f.parentId) : nullptr;
      if (p && p->trashed) continue;  // listed with its trashed parent
      rows.push_back(j::o({{"id", j::s(f.id)}, {"parentId", j::s(f.parentId)},
                           {"headersBlob", j::s(f.headersBlob)}, {"createdAt", j::s(f.createdAt)}}));
    }
    std::int64_t total = static_cast<std::int64_t>(rows.size());
    return ok(j::o({{"rows", j::a(std::move(rows))}, {"total", j::i(total)},
                    {"pageSize", j::i(static_cast<std::int64_t>(page_size))}}));
  }

  FolderRow* f = folder(c.at(1));
  if (f == nullptr) return error(404, "not_found");
  // folder_access refuses trashed folders, so without this exception the owner could not
  // permanently delete one.
  bool trashed_view = f->trashed && f->owner == me;
  Access a = trashed_view ? Access::Write : folder_access(me, f->id);
  if (a == Access::None) return error(404, "not_found");
  if (a == Access::Read) return error(403, "read_only");
  // Id and owner are copied because permanent deletion erases the row f points to.
  const std::string id = f->id;
  const std::string owner = f->owner;
  auto share_before = share_of_folder(id);
  if (c.n() == 2 && c.is("PATCH")) {
    if (b == nullptr) return error(400, "invalid_payload");
    if (b->find("parentId")) {
      auto parent = str_of(b, "parentId");
      if (parent) {
        // The subtree includes the folder itself, so moving it into itself is refused too. With A
        // > B > C, moving A into C would cut the three off from the top and leave subtree()
        // running without end.
        auto below = subtree(id);
        if (std::find(below.begin(), below.end(), *parent) != below.end())
          return error(409, "cycle_detected");
      }
      Access pa = folder_access(me, parent);
      if (pa == Access::None) return error(400, "invalid_parent");
      if (pa == Access::Read) return error(403, "read_only");
      auto target_share = share_of_folder(parent);
      // A folder with its own share may move only to a place outside any share, so shares do not
      // nest this way. Another folder must stay under the share its present parent has, or outside
      // of any if there is none.
      if (f->shareId ? target_share.has_value() : target_share != share_of_folder(f->parentId))
        return error(409, "key_boundary");
      // Counts the level the folder would get. At the top it is 1 and the loop does not run; below
      // a chain of 19 folders it is 20 and allowed; below 20 it is 21 and refused. The walk needs
      // a row for each ancestor.
      int depth = 1;
      for (auto at = parent; at && depth <= kMaxDepth; ++depth) at = folder(*at)->parentId;
      if (depth > kMaxDepth) return error(409, "depth_exceeded");
      f->parentId = parent;
    }
    if (auto headers = str_of(b, "headersBlob")) f->headersBlob = *headers;
    files_changed(owner, share_before);
    return ok(folder_json(*f, me));
  }
  if (c.n() == 2 && c.is("DELETE")) {
    // Each folder and file below is flagged on its own. A file restored alone afterwards finds its
    // folder trashed and goes to the top.
    for (const auto& sub : subtree(id)) {
      folder(sub)->trashed = true;
      for (auto& file : st.files)
        if (file.parentId == sub) file.trashed = true;
    }
    files_changed(owner, share_before);
    return no_content();
  }
  if (c.at(2) == "permanent" && c.n() == 3 && c.is("DELETE")) {
    // The ids are collected before anything is erased, since the parent links are needed to find
    // them.
    auto below = subtree(id);
    for (const auto& sub : below) {
      // Content goes before the rows, whose ids form the blob keys.
      for (const auto& file : st.files)
        if (file.parentId == sub) blobs.erase("file:" + file.id);
      std::erase_if(st.files, [&](const FileRow& x) { return x.parentId == sub; });
    }
    std::erase_if(st.folders, [&](const FolderRow& x) {
      return std::find(below.begin(), below.end(), x.id) != below.end();
    });
    files_changed(owner, share_before);
    return no_content();
  }
  return error(404, "not_found");
}

// The target must exist, as it is dereferenced without a test; both callers look it up first. Only
// its owner may share it, and only with the shared_folder_owner permission.
Reply ServiceModel::Impl::share_item(Call& c, const std::string& kind, const std::string& target) {
  const std::string me = c.me();
  std::string owner = kind == "folder" ? folder(target)->owner : file(target)->owner;
  if (owner != me || !c.user->permissions["shared_folder_owner"]) return error(403, "forbidden");
  bool already = kind == "folder" ? folder(target)->shareId.has_value() : file(target)->shareId.has_value();
  if (already) return error(409, "already_shared");
  // A folder below a shared one is already covered by that share, so it cannot get its own.
  if (kind == "folder" && share_of_folder(folder(target)->parentId)) return error(409, "key_boundary");
  Share s;
  // make_share fills in s or answers an error name. Nothing has been stored yet at this point, so
  // a failure leaves the item unshared.
  if (auto bad = make_share(c, kind, target, s)) return error(400, *bad);
  if (kind == "folder")
    folder(target)->shareId = s.id;
  else
    file(target)->shareId = s.id;
  // The share has to be stored before files_changed, which looks it up to reach its members.
  st.shares.push_back(s);
  share_event(st.shares.back(), "created");
  files_changed(me, s.id);
  return ok(j::o({{"share", share_brief(st.shares.back())}}));
}

Reply ServiceModel::Impl::unshare_item(Call& c, const std::string& kind, const std::string& target) {
  const std::string me = c.me();
  // A reference to the item's own shareId, so the reset below changes the row itself. A share
  // inherited from a folder above does not count here and gives not_found.
  std::optional<std::string>& sid = kind == "folder" ? folder(target)->shareId : file(target)->shareId;
  if (!sid) return error(404, "not_found");
  Share* s = share(*sid);
  if (s == nullptr || s->owner != me) return error(403, "forbidden");
  // The audience is collected and the revisions are raised while the share is still stored. After
  // the removal, files_changed would find no members and reach only the owner.
  auto people = audience(*s);
  files_changed(me, s->id);
  // A copy, because s points to the row that is erased next, while the id and the event still need
  // its data.
  Share gone = *s;
  std::erase_if(st.shares, [&](const Share& x) { return x.id == gone.id; });
  sid.reset();
  share_event(gone, "removed", people);
  return no_content();
}

}  // namespace quillmere::fakes
