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
QM_RECORD_KEYS(SignIn, at, method, client);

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
QM_RECORD_KEYS(User, username, (email, Default), (displayName, Default), (phone, Default),
               (accountType, Default), (publicKeyArmored, Default),
               (encryptedPrivateKeyArmored, Default), (permissions, Default), (settings, Default),
               (trustedDeviceExpiryDays, Default), (quotaBytes, Default), (readOnly, Default),
               (signatureBlob, Default), (oooEnabled, Default), (oooSubject, Default),
               (oooBody, Default), (signInNotice, Default), (totpEnabled, Default),
               (totpPending, Default), (externalEmail, Default), (recentSignIns, Default),
               (primaryMailboxId, Default), (blocked, Default), (formEnabled, Default),
               (formRequireVerification, Default), (formIntro, Default), (formToken, Default),
               (overrideNumbers, Default), (overrideFlags, Default), (blocklistBlob, Default),
               (blockEntries, Default));

struct Session {
  std::string id;
  std::optional<std::string> username;
  std::map<std::string, std::string> tokens;  // scope -> token
  std::optional<std::string> deviceId;
};
QM_RECORD_KEYS(Session, id, (username, Default), (tokens, Default), (deviceId, Default));

struct Device {
  std::string id;
  std::string owner;
  std::string deviceId;
  std::optional<std::string> name;
  std::string lastSeenAt;
  std::optional<std::string> revokedAt;
};
QM_RECORD_KEYS(Device, id, owner, deviceId, (name, Default), (lastSeenAt, Default),
               (revokedAt, Default));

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
QM_RECORD_KEYS(Mailbox, id, owner, email, (sharedWith, Default), (domainId, Default),
               (removableFrom, Default), (senderName, Default), (signatureBlob, Default),
               (oooEnabled, Default), (oooSubject, Default), (oooBody, Default));

// A user's own domain with the DNS records to publish, and a receive-only alias on one.
struct DomainRecord {
  std::string kind;  // mx, spf, dkim, ownership, dmarc
  std::string type;
  std::string host;
  std::string value;
  bool verified = false;
  bool required = true;
};
QM_RECORD_KEYS(DomainRecord, kind, type, host, value, (verified, Default), (required, Default));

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
QM_RECORD_KEYS(Domain, id, owner, name, (status, Default), (records, Default),
               (lastCheckAt, Default), (checkDay, Default), (checks, Default));

struct Alias {
  std::string id;
  std::string owner;
  std::string email;
  std::string domainId;
  std::string targetMailboxId;
};
QM_RECORD_KEYS(Alias, id, owner, email, domainId, targetMailboxId);

struct MailFolder {
  std::string id;
  std::string mailboxId;
  std::string headersBlob;
};
QM_RECORD_KEYS(MailFolder, id, mailboxId, (headersBlob, Default));

struct BlobRef {
  std::string id;
  std::uint64_t sizeBytes = 0;
};
QM_RECORD_KEYS(BlobRef, id, (sizeBytes, Default));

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
QM_RECORD_KEYS(Message, id, mailboxId, folder, (parentId, Default), (restoreFolder, Default),
               (restoreParent, Default), (headersBlob, Default), (bodyBlob, Default),
               (rawBlob, Default), (attachments, Default), (isRead, Default), (receivedAt, Default),
               (deletedAt, Default), (flag, Default), (answered, Default), (forwarded, Default),
               (seq, Default));

// A message the service no longer holds, kept for the change feed.
struct Gone {
  std::string id;
  std::string mailboxId;
  std::int64_t seq = 0;
};
QM_RECORD_KEYS(Gone, id, mailboxId, seq);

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
QM_RECORD_KEYS(FileRow, id, owner, (parentId, Default), (headersBlob, Default),
               (sizeBytes, Default), (createdAt, Default), (version, Default), (shareId, Default),
               (trashed, Default), (opId, Default));

struct FolderRow {
  std::string id;
  std::string owner;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::string createdAt;
  std::optional<std::string> shareId;  // set on the top folder of a share
  bool trashed = false;
};
QM_RECORD_KEYS(FolderRow, id, owner, (parentId, Default), (headersBlob, Default),
               (createdAt, Default), (shareId, Default), (trashed, Default));

struct ShareMember {
  std::string username;
  std::string role;  // owner, editor, reader
  bool listed = true;
};
QM_RECORD_KEYS(ShareMember, username, role, (listed, Default));

struct ShareWrap {
  std::string member;
  std::uint32_t version = 0;
  std::string memberFingerprint;
  std::string wrapped;
  std::string signer;
};
QM_RECORD_KEYS(ShareWrap, member, version, (memberFingerprint, Default), wrapped,
               (signer, Default));

struct ShareKeyVersion {
  std::uint32_t version = 0;
  std::string publicKeyArmored;
  std::string fingerprint;
};
QM_RECORD_KEYS(ShareKeyVersion, version, publicKeyArmored, (fingerprint, Default));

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
QM_RECORD_KEYS(Share, id, kind, owner, (target, Default), (version, Default), (keys, Default),
               (members, Default), (wraps, Default), (rotationPending, Default));

// A change of a share, for the change feed of the users it reaches.
struct ShareEvent {
  std::string shareId;
  std::string change;
  std::vector<std::string> audience;
  std::int64_t seq = 0;
};
QM_RECORD_KEYS(ShareEvent, shareId, change, (audience, Default), seq);

struct BoardMember {
  std::string username;
  std::string state = "active";
  std::optional<std::string> labelBlob;
  bool deleted = false;  // the member deleted their copies: the board is gone from their list
};
QM_RECORD_KEYS(BoardMember, username, (state, Default), (labelBlob, Default), (deleted, Default));

struct Board {
  std::string id;
  std::string createdBy;
  std::string createdAt;
  std::optional<std::string> lastMessageAt;
  std::vector<BoardMember> members;
  std::optional<std::string> shareId;
  bool historyVisible = true;
};
QM_RECORD_KEYS(Board, id, createdBy, (createdAt, Default), (lastMessageAt, Default),
               (members, Default), (shareId, Default), (historyVisible, Default));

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
QM_RECORD_KEYS(BoardMessage, id, boardId, (senderUsername, Default), (headersBlob, Default),
               (bodyBlob, Default), (attachments, Default), (createdAt, Default),
               (keyVersion, Default), (readBy, Default));

struct Contact {
  std::string id;
  std::string owner;
  std::string blob;
  std::string updatedAt;
};
QM_RECORD_KEYS(Contact, id, owner, blob, (updatedAt, Default));

// The answer given to a request with an idempotency key, for its repeats.
struct Replay {
  std::string key;  // "{user}|{route}|{key}"
  std::uint16_t status = 200;
  std::string body;
};
QM_RECORD_KEYS(Replay, key, status, body);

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
QM_RECORD_KEYS(State, (seq, Default), (nextId, Default), (users, Default), (sessions, Default),
               (devices, Default), (mailboxes, Default), (domains, Default), (aliases, Default),
               (mailFolders, Default), (messages, Default), (gone, Default), (files, Default),
               (folders, Default), (shares, Default), (shareEvents, Default), (boards, Default),
               (boardMessages, Default), (contacts, Default), (replays, Default),
               (fileRevision, Default), (manifest, Default));

}  // namespace quillmere::fakes::model
