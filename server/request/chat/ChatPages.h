#pragma once

class CGI;

// The built-in chat, command word "CHAT". The query string names the
// sub-command: a conference id, "START" or "DIALOG…" for the chat frameset
// of a room; "BARSTART", "CREATE", "ROOMSLAYOUT", "USERSLAYOUT" for its
// frames; "ROOMS" and "USERS" for the room list and the user list;
// "POST", "BARMESSAGE", "WHISPER", "PAGE" to say something; "EXIT" to leave;
// anything else (typically "ENTRIES=<version>.1" or "refresh") reloads the
// message frame.
//
// On a board without built-in chat, and for the guest, the frameset is the
// "chat is off" page and every other sub-command gets "204 No Response".
// Sub-commands that change something are refused with 204 unless they come
// as a POST from this server's pages.
void CHAT_Main(CGI& cgi);
