#pragma once
// A member's own mail settings per conference, and the board's most active
// members.

class CGI;

// "NOTIFY": the conferences of the board the member may see, each with a box
// for the daily mail notice of new messages. Its own form's POST saves the
// ticks first and then shows the saved state; a GET only shows it.
void PX_EmailNotify(CGI& cgi);

// "LISTS": the mailing lists offered on the board, each with a box for
// receiving it; a POST of its own form saves, then shows the saved state.
void PX_MailingLists(CGI& cgi);

// "TOP10", "TOP10POSTERS": the ten members of the board with the most posts.
void PX_Top10(CGI& cgi);
// "TOP10USERS": the ten members of the board with the most logins.
void PX_Top10Users(CGI& cgi);
