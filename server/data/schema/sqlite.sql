-- Main database "PARLORIX.DB" (SQLite): the twelve tables of the 3.1 layout
-- and their indexes. The data layer runs this file statement by statement.
--
-- Types: ids and counts INTEGER, flags INTEGER (written -1 or 1 for true,
-- 0 for false), dates TEXT holding local time "YYYY-MM-DD HH:MM:SS",
-- other text TEXT. Identity columns use AUTOINCREMENT so that an id is
-- never handed out twice, even after its row was deleted.

CREATE TABLE Boards (
  BoardID INTEGER PRIMARY KEY NOT NULL,
  Private INTEGER NOT NULL DEFAULT 0,
  ShowRealNames INTEGER NOT NULL DEFAULT 1,
  Alias TEXT NULL,
  Name TEXT NULL,
  Manager TEXT NULL,
  AuthMode INTEGER NOT NULL DEFAULT 0,
  ChatMode INTEGER NOT NULL DEFAULT 0,
  Logoff TEXT NULL,
  BounceEmail INTEGER NOT NULL DEFAULT 3,
  BounceKeep INTEGER NOT NULL DEFAULT 1,
  NotifyFrom TEXT NULL DEFAULT '<confname> at <boardname>',
  NotifySubject TEXT NULL DEFAULT 'New message in <confname>',
  Color1 TEXT NULL,
  Color2 TEXT NULL,
  Color3 TEXT NULL,
  Color4 TEXT NULL,
  Color5 TEXT NULL,
  Color6 TEXT NULL,
  Color7 TEXT NULL,
  EmailVerify INTEGER NOT NULL DEFAULT 0,
  Paging INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX Boards_BoardID ON Boards (BoardID);

CREATE TABLE Forums (
  ForumID INTEGER PRIMARY KEY AUTOINCREMENT,
  BoardID INTEGER NOT NULL,
  Name TEXT NOT NULL,
  ListName TEXT NULL,
  Description TEXT NULL,
  Weight INTEGER NOT NULL,
  Subscribe INTEGER NOT NULL DEFAULT 0,
  ArchiveThreshold INTEGER NOT NULL DEFAULT 0,
  ArchiveDays INTEGER NOT NULL DEFAULT 0,
  AutoVerify INTEGER NOT NULL DEFAULT 1,
  Moderated INTEGER NOT NULL DEFAULT 0,
  Private INTEGER NOT NULL DEFAULT 0,
  CreatorID INTEGER NOT NULL,
  Created TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  ReadOnly INTEGER NOT NULL DEFAULT 0,
  LastPostDate TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  SpellChecking INTEGER NOT NULL DEFAULT 1,
  ActiveLinks INTEGER NOT NULL DEFAULT 1,
  ActiveImages INTEGER NOT NULL DEFAULT 1,
  Chat INTEGER NOT NULL DEFAULT 1,
  ChatActiveLinks INTEGER NOT NULL DEFAULT 1,
  ChatActiveImages INTEGER NOT NULL DEFAULT 1,
  ChatLogging INTEGER NOT NULL DEFAULT 1,
  ChatSpotMode INTEGER NOT NULL DEFAULT 0,
  ChatSpotPath TEXT NULL,
  ChatSpotFreq INTEGER NOT NULL DEFAULT 10,
  ChatChannel TEXT NULL,
  Attachments INTEGER NOT NULL DEFAULT 1,
  AttachmentFileLimit INTEGER NOT NULL DEFAULT 0,
  AttachmentSizeLimit INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX Forums_BoardID ON Forums (BoardID);

-- The text of a message lives in its body file, not here.
-- ViaEmail defaults to false in the embedded file, as it always has there.
CREATE TABLE Messages (
  MsgID INTEGER PRIMARY KEY AUTOINCREMENT,
  ForumID INTEGER NOT NULL,
  UserID INTEGER NOT NULL,
  ParentMsgId INTEGER NOT NULL DEFAULT 0,
  Subject TEXT NULL,
  PostDate TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  Verified INTEGER NOT NULL DEFAULT 1,
  TimesRead INTEGER NOT NULL DEFAULT 0,
  Anonymous INTEGER NOT NULL DEFAULT 0,
  ViaEmail INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX Messages_ForumID ON Messages (ForumID);
CREATE INDEX Messages_UserID ON Messages (UserID);
CREATE INDEX Messages_ParentMsgID ON Messages (ParentMsgID);
CREATE INDEX Messages_Subject ON Messages (Subject);

CREATE TABLE MessageAttachment (
  MsgID INTEGER NOT NULL,
  Location TEXT NOT NULL,
  Description TEXT NULL,
  CategoryID INTEGER NOT NULL
);
CREATE INDEX MessageAtt_CategoryID ON MessageAttachment (CategoryID);
CREATE INDEX MessageAtt_MsgID ON MessageAttachment (MsgID);

CREATE TABLE AttachmentCategories (
  CategoryID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NULL,
  Image TEXT NULL
);
CREATE UNIQUE INDEX Attachment_CategoryID ON AttachmentCategories (CategoryID);

-- Password holds an Argon2id hash string, never the password itself.
CREATE TABLE Users (
  UserID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL,
  FirstName TEXT NULL,
  LastName TEXT NULL,
  Email TEXT NULL,
  Password TEXT NOT NULL,
  City TEXT NULL,
  State TEXT NULL,
  Country TEXT NULL,
  MsgsPosted INTEGER NOT NULL DEFAULT 0,
  FirstLogin TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  LastLogin TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  Bio TEXT NULL,
  Signature TEXT NULL,
  HomePage TEXT NULL,
  TotalConnects INTEGER NOT NULL DEFAULT 0,
  BoardID INTEGER NULL DEFAULT 1,
  ChatRefresh INTEGER NOT NULL DEFAULT 5,
  ChatRoom INTEGER NOT NULL DEFAULT 0,
  Layout INTEGER NOT NULL DEFAULT 1,
  FullView INTEGER NOT NULL DEFAULT 1,
  Paging INTEGER NOT NULL DEFAULT 1,
  Reverse INTEGER NOT NULL DEFAULT 0,
  Digest INTEGER NOT NULL DEFAULT 0,
  Verified INTEGER NOT NULL DEFAULT 1,
  TempPassword TEXT NULL,
  TempPasswordExpiry TEXT NULL,
  LoginGeneration INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX Users_Name ON Users (Name);
CREATE INDEX Users_FirstName ON Users (FirstName);
CREATE INDEX Users_LastName ON Users (LastName);
CREATE INDEX Users_Password ON Users (Password);
CREATE INDEX Users_City ON Users (City);
CREATE INDEX Users_State ON Users (State);

-- Authors on boards without login.
CREATE TABLE Users_Msgs (
  UserID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NULL DEFAULT '',
  Email TEXT NULL DEFAULT ''
);
CREATE INDEX Users_Msgs_UserID ON Users_Msgs (UserId);

CREATE TABLE Board_User (
  BoardID INTEGER NOT NULL,
  UserID INTEGER NOT NULL
);
CREATE INDEX Board_User_Index ON Board_User (BoardID, UserId);

CREATE TABLE User_Forum (
  UserID INTEGER NOT NULL,
  ForumID INTEGER NOT NULL,
  Notify INTEGER NOT NULL DEFAULT 0,
  LastAccessDate TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  Flag INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX User_Forum_ForumID ON User_Forum (UserId, ForumID);

CREATE TABLE User_Lists (
  UserID INTEGER NOT NULL DEFAULT 0,
  ForumId INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX User_Lists_Index ON User_Lists (UserId, ForumId);

-- Outgoing mail not yet accepted by the mail server: written in the
-- transaction of what caused it, deleted once the server took it. Kind: 1
-- list copy, 2 welcome, 3 password reminder, 4 script mail, 5 notice, 6
-- digest. Data holds the mail's fields as JSON; Sealed a password the mail
-- carries, sealed under the settings file's MailKey (never in the clear).
CREATE TABLE MailQueue (
  QueueID INTEGER PRIMARY KEY AUTOINCREMENT,
  Kind INTEGER NOT NULL,
  Created TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  Data TEXT NULL,
  Sealed TEXT NULL
);

-- PermissionID: 1 system administrator (AccessID 0), 2 board manager
-- (AccessID the board), 3 moderator and 4 member of a private conference
-- (AccessID the conference).
CREATE TABLE Security (
  UserID INTEGER NOT NULL,
  PermissionID INTEGER NOT NULL,
  AccessID INTEGER NOT NULL
);
CREATE INDEX Security_PermissionID ON Security (UserId, PermissionID);

-- Kept for the layout only: no program reads or writes it.
CREATE TABLE Permissions (
  PermissionID INTEGER NOT NULL DEFAULT 0,
  Name TEXT NULL,
  Description TEXT NULL
);
CREATE INDEX Perm_PermissionID ON Permissions (PermissionID);
