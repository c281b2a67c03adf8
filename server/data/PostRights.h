#pragma once
// Who may post to a conference: the one rule of the post form, the save and
// the mailing lists, each of which answers a refusal in its own way.
class CBoard;
class CForum;
class CUser;

enum class PostRight {
    Granted,
    Hidden,     // the conference is not one the user sees
    ReadOnly,   // a read-only conference, and the user may not post there
};

// The conference must be one the user sees on the board, and a read-only
// one takes posts of the system administrators, the managers of the user's
// current board and its moderators only.
PostRight MayPostTo(CBoard& board, const CForum& forum, const CUser& user);
