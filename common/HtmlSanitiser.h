#pragma once
#include <QString>

// The allow-list filter for HTML that users post (message bodies, and later
// signatures and biographies). The text is parsed as the body of an HTML
// document and written out again with only ordinary formatting: b, i, u, p,
// br, a (http, https, ftp, mailto and news addresses), img (http and https
// sources), lists, tables, pre, blockquote, font and hr, each with its
// harmless attributes. Scripts, styles, frames, objects, forms and their
// content go; other elements are dropped but keep their text; event and
// style attributes and every other address go. Text is escaped, so what
// comes out is well formed whatever came in. Without `images` (a
// conference that allows no images) img elements go as well.
QString SanitisePostedHtml(const QString& html, bool images = true);

// NeutraliseScript applied as a whole until it changes nothing more, so a
// removal cannot leave a new pattern behind for an earlier step.
QString NeutraliseScriptFully(const QString& text);
