#pragma once
// The filter of posted HTML lives with the shared helpers, so that mail
// that becomes a message passes the same filter as a web post.
#include "common/HtmlSanitiser.h"
