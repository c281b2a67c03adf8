-- Archive file "ARCHIVE.DB" (SQLite): the one table of deleted and archived
-- messages, with their text. No key, no index, no defaults: every row is
-- written whole by the program. Dates are local time text
-- "YYYY-MM-DD HH:MM:SS", flags integers as in the main file.

CREATE TABLE Messages (
  MsgId INTEGER,
  ForumId INTEGER,
  UserId INTEGER,
  ParentMsgId INTEGER,
  Subject TEXT,
  PostDate TEXT,
  DeletedDate TEXT,
  Verified INTEGER,
  TimesRead INTEGER,
  Anonymous INTEGER,
  Body TEXT
);
-- The archive list of a conference (newest first) and the lookups by id.
CREATE INDEX Archive_MsgId ON Messages (MsgId);
CREATE INDEX Archive_ForumDeleted ON Messages (ForumId, DeletedDate);
