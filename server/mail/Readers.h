#pragma once
// MayReadConferenceSql lives with the mail statements of the data layer.
#include "server/data/MailRows.h"
