#pragma once
#include <QString>

// The allow-list filter for HTML that users post (message bodies,
// signatures and biographies). The text is parsed as the body of an HTML
// document and written out again with only ordinary formatting: b, i, u, p,
// br, a (http, https, ftp, mailto and news addresses), img (http and https
// sources), lists, tables, pre, blockquote, font and hr, each with its
// harmless attributes. Scripts, styles, frames, objects, forms and their
// content go; other elements are dropped but keep their text; event and
// style attributes and every other address go. Text is escaped, so what
// comes out is well formed whatever came in. Without `images` (a
// conference that allows no images) img elements go as well.
//
// `text` says how the text between the tags is written. Escaped: afresh
// from what it means, every "&", "<", ">" and quote as an entity (message
// bodies). AsTyped: as it was typed wherever that reads back as the same
// text, only a "<" that would open a tag written "&lt;" ("a < b" stays as
// it is), so that a text that passes the filter comes back as typed; a
// profile text goes into its owner's form again, and "Tom & Jerry" must not
// come back as "Tom &amp; Jerry" (a CR LF right after a tag may come back as
// LF, which reads the same). AsTyped also keeps the tags of elements the
// filter does not keep, "<spade>" or "<bob@example.test>", as text (written
// "&lt;spade>"), in place of dropping them. What comes out is a fixed point
// either way: filtering it again changes nothing.
enum class FilteredText { Escaped, AsTyped };
QString SanitisePostedHtml(const QString& html, bool images = true, FilteredText text = FilteredText::Escaped);

// NeutraliseScript applied as a whole until it changes nothing more, so a
// removal cannot leave a new pattern behind for an earlier step.
QString NeutraliseScriptFully(const QString& text);
