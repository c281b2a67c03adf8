#pragma once
#include <QString>
#include <functional>

class CGI;

// The account pages: registration, the profile menu and edit form, the
// profile save and the public profile.

// The empty registration form of the current board ("NEWUSER.HTML", or
// "NEWUSER-E.HTML" where the board mails a generated password). No board:
// "204 No Response"; a closed board: the closed-board page.
void PX_UserNew(CGI& cgi);
// "ASKNEW.HTML": asks a visitor whose login matches nobody whether he is
// new, with links into the current board to the form and back to the login.
void PX_UserNewPrompt(CGI& cgi);
// Saves a submitted registration ("/newuser", "NEWUSER"; a POST of this
// server only). Refused input shows the form again with the message of its
// code; an accepted one writes the user and his membership, queues the
// welcome mail and either logs the user in and shows the board's start
// page, or, where the board verifies addresses, shows "EMAILVERIFY.HTML".
void PX_UserSaveNew(CGI& cgi);

// "PROFILE": the profile menu, one row per conference the user may see; with
// an argument after "?", the edit form instead.
void PX_Profiles(CGI& cgi);
// "EDITUSER": the profile edit form "USEREDIT.HTML" of the requesting user,
// or of the user whose id follows "?" for a manager or system administrator
// who may manage that user. `msgCode` selects a message block (0 none);
// `detail`, plain text, follows the block's message (why an address was
// refused).
void PX_UserEdit(CGI& cgi, quint8 msgCode, const QString& detail = QString());
// "SAVEUSER?id": saves the edit form (a POST of this server only) and shows
// it again with the result's message. "204 No Response" for a request
// without the right, a malformed id or a malformed number.
void PX_UserSaveEdit(CGI& cgi);

// "USERPEEK?id" (digits, one optional "C"): the public profile of a user,
// "USER-PROFILE.HTML" on boards showing real names, else
// "USER-PROFILE-L.HTML". Open to everybody.
void PX_UserPeek(CGI& cgi);

// "USERDELETE?id": the confirmation page of a deletion; "DELETEUSERYES?id"
// deletes the user with his rights, memberships, conference states and list
// subscriptions (a POST of this server only); his messages stay. For system
// administrators, and for managers of their board's members who manage no
// board. User 1 and the last system administrator are never deleted.
void PX_UserDelete(CGI& cgi);
void PX_UserDeleteYes(CGI& cgi);

// "USERS": the member directory of the current board, 25 members a page,
// by the first letter of the last name (boards showing real names) or of
// the login, or found by a part of a name, login or e-mail address.
// `stateWord` is the path word after "USERS" ("SEARCH" for the search
// form). Open to everybody on boards with a login, the guest included.
void PX_UserSearch(CGI& cgi, const QString& stateWord);

// "USERSELECT?forum": the members of a private conference of the current
// board, with `message` above the form, or for a public conference the
// form that makes it private. "USERSELECTED?forum" saves the form (a POST
// of this server only): the users chosen from the list without access get
// the right ("add" submitted), else those chosen from the list with it lose
// it; the conference is private afterwards. For system administrators,
// managers of the board and moderators of the conference; nobody changes his
// own access. Others, and malformed ids, get "204 No Response".
void PX_UserSelect(CGI& cgi, const QString& message);
void PX_UserSelected(CGI& cgi);

// "ADDUSERS": a system administrator or a manager of the current board adds
// accounts to the board. The query is the step: none the form
// "USERADD.HTML", "1" and "2" the wizard's first page and form, "20" and "3"
// their submits (a POST of this server only), which add the user and, with
// "SENDEMAIL", queue his welcome mail; any other step gets the header alone.
void AddUsers(CGI& cgi);

// The registration hands the welcome mail to the mail worker through this
// queue: the new user's id and the password the mail may carry (a generated
// one, or a text saying the user chose his own). The shell sets it when the
// worker exists; without it no welcome mail is sent.
using WelcomeQueue = std::function<void(qint32 userId, const QString& password)>;
void SetWelcomeQueue(WelcomeQueue queue);
// Hands a welcome mail to that queue; nothing without one.
void QueueWelcome(qint32 userId, const QString& password);
