#pragma once
#include <QString>

// The condition under which the user of the row (`Users.UserID`) may read
// the conference of the row (`Forums`, on the board `Boards`), as the reading
// pages decide it: a system administrator always; on a closed board only its
// members and managers; in a private conference only its members, its
// moderators and the board's managers. Mail about a conference (list copies,
// notices, digests) goes only to such users, checked when it is sent.
inline QString MayReadConferenceSql()
{
    return QStringLiteral(
        "(EXISTS (SELECT 1 FROM Security sa WHERE sa.UserID = Users.UserID AND sa.PermissionID = 1)"
        " OR ((Boards.Private = 0"
        "      OR EXISTS (SELECT 1 FROM Board_User bu WHERE bu.UserID = Users.UserID AND bu.BoardID = Forums.BoardID)"
        "      OR EXISTS (SELECT 1 FROM Security sm WHERE sm.UserID = Users.UserID AND sm.PermissionID = 2"
        "                 AND sm.AccessID = Forums.BoardID))"
        "     AND (Forums.Private = 0"
        "      OR EXISTS (SELECT 1 FROM Security sp WHERE sp.UserID = Users.UserID"
        "                 AND ((sp.PermissionID = 2 AND sp.AccessID = Forums.BoardID)"
        "                      OR (sp.PermissionID IN (3, 4) AND sp.AccessID = Forums.ForumID))))))");
}
