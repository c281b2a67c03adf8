#pragma once
// Who is on today and now, paging, and the chat-room list.

class CGI;

// "LOGINSTODAY": the board's members who logged in today.
void PX_LoginsToday(CGI& cgi);
// "LOGINSNOW": the board's users seen in the last 30 minutes, each with a
// link to page them where the board allows paging.
void PX_LoginsNow(CGI& cgi);

// "PAGEUSER": a GET shows the form to page the user whose id is the query
// string; a POST from this server queues the page ("pageid", "msg") on the
// addressee and answers with the LoginsNow page.
void PX_PageUser(CGI& cgi);
// "PAGEALL": a board manager's or system administrator's page to every user
// of the board; a GET shows the form, a POST from this server sends and
// shows the administration menu.
void PX_PageAll(CGI& cgi);

// "CHATROOMS": the chat rooms of the board the user may see, with the
// number of people in each.
void PX_ChatRooms(CGI& cgi);
// The room page of a board on the outside chat server (chat mode 1): the
// query string is the room's conference id.
void CHAT_CRoom(CGI& cgi);
