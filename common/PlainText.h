#pragma once
#include <QString>

// Message bodies are stored as HTML. Mail (list copies, notices, digests),
// search and mail replies want the text as its author wrote it: this turns
// stored HTML back into plain text. Line breaks (<br>) and paragraphs (<p>,
// headings, list items, table rows, <div>) end lines, every other tag goes,
// script and style contents go, character references (&amp;, &#233;,
// &#x20AC;, the common named ones) are decoded, and runs of blank lines
// shrink to one. Lines end in "\n".
QString PlainTextFromHtml(const QString& html);

// Decodes the character references of a text (no tags are touched).
QString DecodeHtmlEntities(const QString& text);
