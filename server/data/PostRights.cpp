/*
 * Checks visibility before the read-only rule, so a hidden read-only forum answers Hidden.
 */
#include "PostRights.h"
#include "Board.h"
#include "Forum.h"
#include "User.h"

PostRight MayPostTo(CBoard& board, const CForum& forum, const CUser& user)
{
    const QString visible = board.SecureForumListStr(user);
    // The spaces on both sides keep id 1 from matching inside 12.
    if (!visible.contains(QLatin1Char(' ') + QString::number(forum.forumId) + QLatin1Char(' ')))
        return PostRight::Hidden;
    if (forum.readOnly && !user.isSysAdmin && !user.isManager && !user.IsModeratorOf(forum.forumId))
        return PostRight::ReadOnly;
    return PostRight::Granted;
}
