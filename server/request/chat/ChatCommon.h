#pragma once
#include <QString>

class CGI;
class CForum;

// What the pages of the built-in chat share: the rooms, the lines the
// server writes by itself, the room log, the spots and the drawing of
// smileys. The user's room is the conference of the current board named by
// the user's chatRoom.

// ---- rooms ----

// A room named from outside (query, form field, cookie, open topic list):
// decimal digits only, naming a conference of the current board that the
// requesting user may see. 0 for anything else.
qint32 ChatRoomNamed(CGI& cgi, const QString& digits);
// The conference with this id when it is a room the user may enter (as
// above); null otherwise.
CForum* ChatRoomFor(CGI& cgi, qint32 forumId);
// The user's room when it is still one the user may enter; null when the
// user has none or may no longer see it.
CForum* UserChatRoom(CGI& cgi);
// The value of the "PX-RoomId" cookie in a Cookie header; "" without one.
QString ChatRoomCookie(const QString& cookieHeader);
// A user without a room on the server's side (a page of another board
// forgets it) is put back in the room his browser's "PX-RoomId" cookie
// names, when that is a room he may enter, without entry lines. False when
// he has no room and the cookie names none.
bool ChatRoomFromCookie(CGI& cgi);

// ---- names ----

// The requesting user's name as the board shows users: the full name on a
// board that shows real names, else the login. Plain text.
QString ChatShownName(const CGI& cgi);
// The shown name, HTML-escaped, as a link to the user's profile for a user
// with an account (or always, with `always`).
QString ChatLinkedName(const CGI& cgi, bool always = false);
// Text for a "javascript:" link inside a quoted attribute: escaped for a
// JavaScript string in single quotes, "%" written "\x25" (the browser
// percent-decodes such a link before running it), then HTML-escaped.
QString ChatScriptArgument(const QString& text);
// Whispered text made harmless: "<" and ">" become "(" and ")", control
// characters go (line breaks and tabs become blanks), at most 255
// characters.
QString ChatWhisperText(const QString& text);

// ---- lines ----

// Makes a line and adds it to the room as its newest.
void ChatAddLine(CForum& room, qint32 userId, qint32 whisperId, const QString& message, const QString& fullName,
                 const QString& whisperName);

// Adds an HTML line of the system to the user's room and marks the room
// active. The caller escapes what it puts in.
void CHAT_Activity(CGI& cgi, const QString& html);
// Adds an HTML line of the system that only the user `addressee` sees.
void CHAT_ActivityWhisper(CGI& cgi, const QString& html, qint32 addressee);
// Appends one entry for the requesting user to the log of the user's room
// ("logs/chat-<id>.log") when the room logs chat. Failures are ignored.
void CHAT_Log(CGI& cgi, const QString& text);
// Counts a post in the user's room and, every chatSpotFreq posts, adds the
// next spot ("<n>.html" of the room's spot folder inside the HTML folder)
// as a line of the system.
void CHAT_Spot(CGI& cgi);

// ---- smileys ----

// The first ":)", ":(" and ":o" of the text (outside tags, case ignored)
// drawn as their images.
QString CHAT_Icon(const QString& text);
// The text with the first `find` outside a tag (case ignored) replaced.
QString CHAT_IconChange(const QString& text, const QString& find, const QString& replacement);

// ---- pages (each writes the whole answer) ----

// Sends a list template read with ReadFile: the line that holds
// `listMarker` (found in lower case) goes out as it is, followed by the
// option lines; the rest passes through the macros.
void SendChatList(CGI& cgi, QString text, const QString& listMarker, const QString& options);

void CHAT_Dialog(CGI& cgi);
void CHAT_CreateWindow(CGI& cgi);
void CHAT_RoomsLayout(CGI& cgi);
void CHAT_UsersLayout(CGI& cgi);
// The bar frame, answered after every bar message, whisper and page: the
// answer starts again (keeping the cookies this request set) with the room
// cookie "PX-RoomId".
void CHAT_BarStart(CGI& cgi);
void CHAT_Rooms(CGI& cgi);
void CHAT_Refresh(CGI& cgi);
void CHAT_Users(CGI& cgi);

// ---- saying something ----

void CHAT_PostMsg(CGI& cgi);
void CHAT_BarMessage(CGI& cgi);
void CHAT_Interval(CGI& cgi, const QString& command);
void CHAT_Whisper(CGI& cgi);
void CHAT_Page(CGI& cgi);
