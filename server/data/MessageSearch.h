#pragma once
#include "Recordset.h"

#include <QString>

class CDatabase;

// The rows of the named query "Search" (verified messages of the board in
// the listed conferences whose subject holds `subjectText`, in its order),
// found through the subject search index where the store has one and the
// text has 3 characters or more: the index names the candidates, and each
// is checked again with the query's own comparison, so the rows are the
// same as the plain scan's. Null on failure (reported).
RecordsetPtr SearchMessages(CDatabase& db, int boardId, const QString& subjectText, const QString& confs);
