// The record types records-probe knows, by name. Add every new record type here.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/helpers.hpp"
#include "records/drive.hpp"
#include "records/mail.hpp"
#include "records/outbox.hpp"
#include "records/record.hpp"
#include "records/results.hpp"
#include "records/service.hpp"
#include "records/sharing.hpp"
#include "records/sync.hpp"

namespace quillmere::records::probe {

// The written form of the read record, or the reading error's text; ok tells which.
struct Outcome {
  // Becomes the exit status of records-probe: true gives 0, false gives 1.
  bool ok;
  // Holds no final newline; records-probe adds it when printing.
  std::string text;
};
using ProbeFn = std::function<Outcome(std::string_view)>;

template <class T>
Outcome from_text(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) return {false, base::json_error_text(r.error())};
  return {true, write(*r)};
}

// Works in two steps: the text is parsed into a general value, then the record is read from that
// value. A syntax error from the first step still names its position, but an error from the second
// has none, because the value no longer knows where it stood in the text: {} as IdPayload gives
// just "missing field `id`".
template <class T>
Outcome from_value(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return {false, v.error().root_display()};
  auto r = read_value<T>(*v);
  if (!r) return {false, error_text(r.error())};
  return {true, write(*r)};
}

// Pairs the two ways of reading one type, so that a single lookup by name serves both forms of the
// command.
struct Entry {
  ProbeFn text;
  ProbeFn value;
};

// The command-argument records register themselves in probe_args.hpp as QM_PROBE_ARGS, a list
// of further entries, each followed by a comma.
#if __has_include("probe_args.hpp")
#include "probe_args.hpp"
#endif
#ifndef QM_PROBE_ARGS
#define QM_PROBE_ARGS
#endif

// QM_PROBE(IdPayload) becomes {"IdPayload", {from_text<IdPayload>, from_value<IdPayload>}}. The
// key is the type exactly as spelled, so lists and types from other namespaces are entered by hand
// under a plain name. Defining it after probe_args.hpp is included works because macros expand
// where they are used, not where they are mentioned.
#define QM_PROBE(Type)                           \
  {                                              \
#Type, { from_text<Type>, from_value<Type> } \
  }

// The transparent std::less<> lets callers search with a string_view without building a string. A
// name entered twice keeps its first entry and drops the later one without an error.
inline const std::map<std::string, Entry, std::less<>>& probe_types() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into it stay valid between calls.
  static const std::map<std::string, Entry, std::less<>> types = {
      QM_PROBE(IdPayload),
      QM_PROBE(MovePayload),
      QM_PROBE(RenamePayload),
      QM_PROBE(FlagPayload),
      QM_PROBE(DeltaResponse),
      QM_PROBE(DeltaMessage),
      QM_PROBE(Tombstone),
      QM_PROBE(ShareChange),
      QM_PROBE(Headers),
      QM_PROBE(Addr),
      QM_PROBE(PullSummary),
      QM_PROBE(PushSummary),
      QM_PROBE(ServedWraps),
      QM_PROBE(ServedWrap),
      QM_PROBE(PublicKeyResponse),
      QM_PROBE(WrapBody),
      QM_PROBE(ShareLoadResult),
      QM_PROBE(ShareFingerprint),
      QM_PROBE(ShareKeyPublic),
      QM_PROBE(GeneratedKey),
      QM_PROBE(KeyInfo),
      QM_PROBE(VerifiedText),
      QM_PROBE(Bundle),
      QM_PROBE(Created),
      QM_PROBE(Account),
      QM_PROBE(Quota),
      QM_PROBE(Detail),
      QM_PROBE(SessionAnswer),
      QM_PROBE(DoneId),
      QM_PROBE(UploadSessionRequest),
      QM_PROBE(WebResponse),
      QM_PROBE(Activity),
      QM_PROBE(OpenFile),
      QM_PROBE(SavedInodes),
      QM_PROBE(FolderManifest),
      QM_PROBE(FileManifest),
      QM_PROBE(DriveStatus),
      QM_PROBE(DriveNotice),
      QM_PROBE(UnsentFiles),
      QM_PROBE(AccountShare),
      QM_PROBE(MessageRow),
      QM_PROBE(UnreadMessageRow),
      QM_PROBE(MailAccountRow),
      QM_PROBE(MailFolderRow),
      QM_PROBE(AttachmentRow),
      QM_PROBE(FileRow),
      QM_PROBE(FileFolderRow),
      QM_PROBE(BoardRow),
      QM_PROBE(BoardMessageRow),
      QM_PROBE(ContactRow),
      QM_PROBE(OutboxRow),
      QM_PROBE(ExternalAccountRow),
      QM_PROBE(DeletionLogRow),
      QM_PROBE(DocEditRow),
      QM_PROBE(StorageUsage),
      QM_PROBE(IntegrityReport),
      QM_PROBE(ReuploadFile),
      QM_PROBE(DroppedContent),
      QM_PROBE(KeepSpec),
      {"ActivityList", {from_text<std::vector<Activity>>, from_value<std::vector<Activity>>}},
      {"OpenFileList", {from_text<std::vector<OpenFile>>, from_value<std::vector<OpenFile>>}},
      {"StringList", {from_text<std::vector<std::string>>, from_value<std::vector<std::string>>}},
      {"StringPairList", {from_text<StringPairList>, from_value<StringPairList>}},
      {"IdNumberList", {from_text<IdNumberList>, from_value<IdNumberList>}},
      {"NumberSet", {from_text<NumberSet>, from_value<NumberSet>}},
      QM_PROBE_ARGS};
  return types;
}

}  // namespace quillmere::records::probe
