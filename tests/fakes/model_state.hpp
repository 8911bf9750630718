// The fake service's state: plain records, written to and read from the state folder as JSON.
// Encrypted blobs are kept as the client sent them; file and attachment bytes live beside the
// records (Impl::blobs) so that chunks can be appended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quillmere::fakes::model {

using records::Default;

struct SignIn {
  std::string at;
  std::string method;
  std::string client;
};
QM_RECORD(SignIn, QM_FIELD(at, "at"), QM_FIELD(method, "method"), QM_FIELD(client, "client"));

struct User {
  std::string username;
  std::string email;
  std::string displayName;
  std::optional<std::string> phone;
  std::string accountType = "personal";
  std::string publicKeyArmored;
  std::optional<std::string> encryptedPrivateKeyArmored;
  std::map<std::string, bool> permissions;
  std::map<std::string, bool> settings;
  std::int64_t trustedDeviceExpiryDays = 30;
  std::uint64_t quotaBytes = 0;
  bool readOnly = false;
  std::optional<std::string> signatureBlob;
  bool oooEnabled = false;
  std::optional<std::string> oooSubject;
  std::optional<std::string> oooBody;
  bool signInNotice = false;
  bool totpEnabled = false;
  bool totpPending = false;
  std::string externalEmail;
  std::vector<SignIn> recentSignIns;
  std::string primaryMailboxId;
  std::vector<std::string> blocked;
  // The contact form, the account's overrides of the mail defaults (absent: the default) and the
  // encrypted blocklist with the plain entries the service filters with.
  bool formEnabled = false;
  bool formRequireVerification = false;
  std::optional<std::string> formIntro;
  std::optional<std::string> formToken;
  std::map<std::string, std::int64_t> overrideNumbers;
  std::map<std::string, bool> overrideFlags;
  std::optional<std::string> blocklistBlob;
  std::vector<std::pair<std::string, std::string>> blockEntries;  // value, type
};
QM_RECORD(User, QM_FIELD(username, "username"), QM_FIELD(email, "email", Default),
          QM_FIELD(displayName, "displayName", Default), QM_FIELD(phone, "phone", Default),
          QM_FIELD(accountType, "accountType", Default),
          QM_FIELD(publicKeyArmored, "publicKeyArmored", Default),
          QM_FIELD(encryptedPrivateKeyArmored, "encryptedPrivateKeyArmored", Default),
          QM_FIELD(permissions, "permissions", Default), QM_FIELD(settings, "settings", Default),
          QM_FIELD(trustedDeviceExpiryDays, "trustedDeviceExpiryDays", Default),
          QM_FIELD(quotaBytes, "quotaBytes", Default), QM_FIELD(readOnly, "readOnly", Default),
          QM_FIELD(signatureBlob, "signatureBlob", Default),
          QM_FIELD(oooEnabled, "oooEnabled", Default),
          QM_FIELD(oooSubject, "oooSubject", Default), QM_FIELD(oooBody, "oooBody", Default),
          QM_FIELD(signInNotice, "signInNotice", Default),
          QM_FIELD(totpEnabled, "totpEnabled", Default),
          QM_FIELD(totpPending, "totpPending", Default),
          QM_FIELD(externalEmail, "externalEmail", Default),
          QM_FIELD(recentSignIns, "recentSignIns", Default),
          QM_FIELD(primaryMailboxId, "primaryMailboxId", Default),
          QM_FIELD(blocked, "blocked", Default), QM_FIELD(formEnabled, "formEnabled", Default),
          QM_FIELD(formRequireVerification, "formRequireVerification", Default),
          QM_FIELD(formIntro, "formIntro", Default), QM_FIELD(formToken, "formToken", Default),
          QM_FIELD(overrideNumbers, "overrideNumbers", Default),
          QM_FIELD(overrideFlags, "overrideFlags", Default),
          QM_FIELD(blocklistBlob, "blocklistBlob", Default),
          QM_FIELD(blockEntries, "blockEntries", Default));

struct Session {
  std::string id;
  std::optional<std::string> username;
  std::map<std::string, std::string> tokens;  // scope -> token
  std::optional<std::string> deviceId;
};
QM_RECORD(Session, QM_FIELD(id, "id"), QM_FIELD(username, "username", Default),
          QM_FIELD(tokens, "tokens", Default), QM_FIELD(deviceId, "deviceId", Default));

struct Device {
  std::string id;
  std::string owner;
  std::string deviceId;
  std::optional<std::string> name;
  std::string lastSeenAt;
  std::optional<std::string> revokedAt;
};
QM_RECORD(Device, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"), QM_FIELD(deviceId, "deviceId"),
          QM_FIELD(name, "name", Default), QM_FIELD(lastSeenAt, "lastSeenAt", Default),
          QM_FIELD(revokedAt, "revokedAt", Default));

struct Mailbox {
  std::string id;
  std::string owner;
  std::string email;
  std::vector<std::string> sharedWith;
  // A mailbox added on one of the owner's domains, and its settings (the primary mailbox's
  // signature and out-of-office are the user's own).
  std::optional<std::string> domainId;
  std::optional<std::string> removableFrom;
  std::optional<std::string> senderName;
  std::optional<std::string> signatureBlob;
  bool oooEnabled = false;
  std::optional<std::string> oooSubject;
  std::optional<std::string> oooBody;
};
QM_RECORD(Mailbox, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"), QM_FIELD(email, "email"),
          QM_FIELD(sharedWith, "sharedWith", Default), QM_FIELD(domainId, "domainId", Default),
          QM_FIELD(removableFrom, "removableFrom", Default),
          QM_FIELD(senderName, "senderName", Default),
          QM_FIELD(signatureBlob, "signatureBlob", Default),
          QM_FIELD(oooEnabled, "oooEnabled", Default), QM_FIELD(oooSubject, "oooSubject", Default),
          QM_FIELD(oooBody, "oooBody", Default));

// A user's own domain with the DNS records to publish, and a receive-only alias on one.
struct DomainRecord {
  std::string kind;  // mx, spf, dkim, ownership, dmarc
  std::string type;
  std::string host;
  std::string value;
  bool verified = false;
  bool required = true;
};
QM_RECORD(DomainRecord, QM_FIELD(kind, "kind"), QM_FIELD(type, "type"), QM_FIELD(host, "host"),
          QM_FIELD(value, "value"), QM_FIELD(verified, "verified", Default),
          QM_FIELD(required, "required", Default));

struct Domain {
  std::string id;
  std::string owner;
  std::string name;
  std::string status = "pending";
  std::vector<DomainRecord> records;
  std::int64_t lastCheckAt = 0;  // Unix seconds
  std::int64_t checkDay = 0;     // days since the epoch of the checks counted
  std::int64_t checks = 0;
};
QM_RECORD(Domain, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"), QM_FIELD(name, "name"),
          QM_FIELD(status, "status", Default), QM_FIELD(records, "records", Default),
          QM_FIELD(lastCheckAt, "lastCheckAt", Default), QM_FIELD(checkDay, "checkDay", Default),
          QM_FIELD(checks, "checks", Default));

struct Alias {
  std::string id;
  std::string owner;
  std::string email;
  std::string domainId;
  std::string targetMailboxId;
};
QM_RECORD(Alias, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"), QM_FIELD(email, "email"),
          QM_FIELD(domainId, "domainId"), QM_FIELD(targetMailboxId, "targetMailboxId"));

struct MailFolder {
  std::string id;
  std::string mailboxId;
  std::string headersBlob;
};
QM_RECORD(MailFolder, QM_FIELD(id, "id"), QM_FIELD(mailboxId, "mailboxId"),
          QM_FIELD(headersBlob, "headersBlob", Default));

struct BlobRef {
  std::string id;
  std::uint64_t sizeBytes = 0;
};
QM_RECORD(BlobRef, QM_FIELD(id, "id"), QM_FIELD(sizeBytes, "sizeBytes", Default));

struct Message {
  std::string id;
  std::string mailboxId;
  std::string folder;  // system folder name: Inbox, Sent, Drafts, Trash, Archive, Spam
  std::optional<std::string> parentId;
  std::optional<std::string> restoreFolder;
  std::optional<std::string> restoreParent;
  std::string headersBlob;
  std::string bodyBlob;
  std::string rawBlob;
  std::vector<BlobRef> attachments;
  bool isRead = false;
  std::string receivedAt;
  std::optional<std::string> deletedAt;
  std::optional<std::string> flag;
  bool answered = false;
  bool forwarded = false;
  std::int64_t seq = 0;
};
QM_RECORD(Message, QM_FIELD(id, "id"), QM_FIELD(mailboxId, "mailboxId"),
          QM_FIELD(folder, "folder"), QM_FIELD(parentId, "parentId", Default),
          QM_FIELD(restoreFolder, "restoreFolder", Default),
          QM_FIELD(restoreParent, "restoreParent", Default),
          QM_FIELD(headersBlob, "headersBlob", Default), QM_FIELD(bodyBlob, "bodyBlob", Default),
          QM_FIELD(rawBlob, "rawBlob", Default), QM_FIELD(attachments, "attachments", Default),
          QM_FIELD(isRead, "isRead", Default), QM_FIELD(receivedAt, "receivedAt", Default),
          QM_FIELD(deletedAt, "deletedAt", Default), QM_FIELD(flag, "flag", Default),
          QM_FIELD(answered, "answered", Default), QM_FIELD(forwarded, "forwarded", Default),
          QM_FIELD(seq, "seq", Default));

// A message the service no longer holds, kept for the change feed.
struct Gone {
  std::string id;
  std::string mailboxId;
  std::int64_t seq = 0;
};
QM_RECORD(Gone, QM_FIELD(id, "id"), QM_FIELD(mailboxId, "mailboxId"), QM_FIELD(seq, "seq"));

struct FileRow {
  std::string id;
  std::string owner;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::uint64_t sizeBytes = 0;
  std::string createdAt;
  std::int64_t version = 1;
  std::optional<std::string> shareId;  // a file shared on its own
  bool trashed = false;
  std::optional<std::string> opId;
};
QM_RECORD(FileRow, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"),
          QM_FIELD(parentId, "parentId", Default), QM_FIELD(headersBlob, "headersBlob", Default),
          QM_FIELD(sizeBytes, "sizeBytes", Default), QM_FIELD(createdAt, "createdAt", Default),
          QM_FIELD(version, "version", Default), QM_FIELD(shareId, "shareId", Default),
          QM_FIELD(trashed, "trashed", Default), QM_FIELD(opId, "opId", Default));

struct FolderRow {
  std::string id;
  std::string owner;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::string createdAt;
  std::optional<std::string> shareId;  // set on the top folder of a share
  bool trashed = false;
};
QM_RECORD(FolderRow, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"),
          QM_FIELD(parentId, "parentId", Default), QM_FIELD(headersBlob, "headersBlob", Default),
          QM_FIELD(createdAt, "createdAt", Default), QM_FIELD(shareId, "shareId", Default),
          QM_FIELD(trashed, "trashed", Default));

struct ShareMember {
  std::string username;
  std::string role;  // owner, editor, reader
  bool listed = true;
};
QM_RECORD(ShareMember, QM_FIELD(username, "username"), QM_FIELD(role, "role"),
          QM_FIELD(listed, "listed", Default));

struct ShareWrap {
  std::string member;
  std::uint32_t version = 0;
  std::string memberFingerprint;
  std::string wrapped;
  std::string signer;
};
QM_RECORD(ShareWrap, QM_FIELD(member, "member"), QM_FIELD(version, "version"),
          QM_FIELD(memberFingerprint, "memberFingerprint", Default),
          QM_FIELD(wrapped, "wrapped"), QM_FIELD(signer, "signer", Default));

struct ShareKeyVersion {
  std::uint32_t version = 0;
  std::string publicKeyArmored;
  std::string fingerprint;
};
QM_RECORD(ShareKeyVersion, QM_FIELD(version, "version"),
          QM_FIELD(publicKeyArmored, "publicKeyArmored"),
          QM_FIELD(fingerprint, "fingerprint", Default));

struct Share {
  std::string id;
  std::string kind;  // folder, file, chat, mailbox
  std::string owner;
  std::string target;  // the folder, file, board or mailbox id
  std::uint32_t version = 1;
  std::vector<ShareKeyVersion> keys;
  std::vector<ShareMember> members;
  std::vector<ShareWrap> wraps;
  bool rotationPending = false;
};
QM_RECORD(Share, QM_FIELD(id, "id"), QM_FIELD(kind, "kind"), QM_FIELD(owner, "owner"),
          QM_FIELD(target, "target", Default), QM_FIELD(version, "version", Default),
          QM_FIELD(keys, "keys", Default), QM_FIELD(members, "members", Default),
          QM_FIELD(wraps, "wraps", Default), QM_FIELD(rotationPending, "rotationPending", Default));

// A change of a share, for the change feed of the users it reaches.
struct ShareEvent {
  std::string shareId;
  std::string change;
  std::vector<std::string> audience;
  std::int64_t seq = 0;
};
QM_RECORD(ShareEvent, QM_FIELD(shareId, "shareId"), QM_FIELD(change, "change"),
          QM_FIELD(audience, "audience", Default), QM_FIELD(seq, "seq"));

struct BoardMember {
  std::string username;
  std::string state = "active";
  std::optional<std::string> labelBlob;
  bool deleted = false;  // the member deleted their copies: the board is gone from their list
};
QM_RECORD(BoardMember, QM_FIELD(username, "username"), QM_FIELD(state, "state", Default),
          QM_FIELD(labelBlob, "labelBlob", Default), QM_FIELD(deleted, "deleted", Default));

struct Board {
  std::string id;
  std::string createdBy;
  std::string createdAt;
  std::optional<std::string> lastMessageAt;
  std::vector<BoardMember> members;
  std::optional<std::string> shareId;
  bool historyVisible = true;
};
QM_RECORD(Board, QM_FIELD(id, "id"), QM_FIELD(createdBy, "createdBy"),
          QM_FIELD(createdAt, "createdAt", Default),
          QM_FIELD(lastMessageAt, "lastMessageAt", Default),
          QM_FIELD(members, "members", Default), QM_FIELD(shareId, "shareId", Default),
          QM_FIELD(historyVisible, "historyVisible", Default));

struct BoardMessage {
  std::string id;
  std::string boardId;
  std::string senderUsername;
  std::string headersBlob;
  std::string bodyBlob;
  std::vector<BlobRef> attachments;
  std::string createdAt;
  std::optional<std::uint32_t> keyVersion;
  std::vector<std::string> readBy;
};
QM_RECORD(BoardMessage, QM_FIELD(id, "id"), QM_FIELD(boardId, "boardId"),
          QM_FIELD(senderUsername, "senderUsername", Default),
          QM_FIELD(headersBlob, "headersBlob", Default), QM_FIELD(bodyBlob, "bodyBlob", Default),
          QM_FIELD(attachments, "attachments", Default),
          QM_FIELD(createdAt, "createdAt", Default), QM_FIELD(keyVersion, "keyVersion", Default),
          QM_FIELD(readBy, "readBy", Default));

struct Contact {
  std::string id;
  std::string owner;
  std::string blob;
  std::string updatedAt;
};
QM_RECORD(Contact, QM_FIELD(id, "id"), QM_FIELD(owner, "owner"), QM_FIELD(blob, "blob"),
          QM_FIELD(updatedAt, "updatedAt", Default));

// The answer given to a request with an idempotency key, for its repeats.
struct Replay {
  std::string key;  // "{user}|{route}|{key}"
  std::uint16_t status = 200;
  std::string body;
};
QM_RECORD(Replay, QM_FIELD(key, "key"), QM_FIELD(status, "status"), QM_FIELD(body, "body"));

struct State {
  std::int64_t seq = 0;
  std::uint64_t nextId = 1;
  std::vector<User> users;
  std::vector<Session> sessions;
  std::vector<Device> devices;
  std::vector<Mailbox> mailboxes;
  std::vector<Domain> domains;
  std::vector<Alias> aliases;
  std::vector<MailFolder> mailFolders;
  std::vector<Message> messages;
  std::vector<Gone> gone;
  std::vector<FileRow> files;
  std::vector<FolderRow> folders;
  std::vector<Share> shares;
  std::vector<ShareEvent> shareEvents;
  std::vector<Board> boards;
  std::vector<BoardMessage> boardMessages;
  std::vector<Contact> contacts;
  std::vector<Replay> replays;
  std::map<std::string, std::int64_t> fileRevision;  // per user
  std::string manifest;
};
QM_RECORD(State, QM_FIELD(seq, "seq", Default), QM_FIELD(nextId, "nextId", Default),
          QM_FIELD(users, "users", Default), QM_FIELD(sessions, "sessions", Default),
          QM_FIELD(devices, "devices", Default), QM_FIELD(mailboxes, "mailboxes", Default),
          QM_FIELD(domains, "domains", Default), QM_FIELD(aliases, "aliases", Default),
          QM_FIELD(mailFolders, "mailFolders", Default), QM_FIELD(messages, "messages", Default),
          QM_FIELD(gone, "gone", Default), QM_FIELD(files, "files", Default),
          QM_FIELD(folders, "folders", Default), QM_FIELD(shares, "shares", Default),
          QM_FIELD(shareEvents, "shareEvents", Default), QM_FIELD(boards, "boards", Default),
          QM_FIELD(boardMessages, "boardMessages", Default),
          QM_FIELD(contacts, "contacts", Default), QM_FIELD(replays, "replays", Default),
          QM_FIELD(fileRevision, "fileRevision", Default),
          QM_FIELD(manifest, "manifest", Default));

}  // namespace quillmere::fakes::model
